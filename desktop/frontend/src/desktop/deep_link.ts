// The sign-in return link: `quellan://auth` (or `/auth/`) with exactly one `token=` fragment part.
export function signInToken(url: string): string | null {
  const hash = url.indexOf('#');
  if (hash < 0) return null;
  const head = url.slice(0, hash);
  if (head !== 'quellan://auth' && head !== 'quellan://auth/') return null;
  const parts = url.slice(hash + 1).split('&').filter((p) => p.startsWith('token='));
  if (parts.length !== 1) return null;
  try {
    const token = decodeURIComponent(parts[0].slice(6));
    return token || null;
  } catch {
    return null;
  }
}
