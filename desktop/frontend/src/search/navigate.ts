// Bringing a transcript hit into the open conversation: the navigation's outcome and its texts.
export const NAV_TEXT = {
  loading: 'Loading search result…',
  changed: 'History changed during navigation. Try the search result again.',
  failed: (error: string) => `History navigation failed: ${error}`,
  retry: 'Retry history navigation',
  cancel: 'Cancel history navigation',
  noLocation: 'This result has no retained transcript location.',
} as const;

export type Navigation =
  | { status: 'loading' }
  | { status: 'found'; messageId: string }
  | { status: 'changed' }
  | { status: 'failed'; error: string }
  | { status: 'no-location' };

export interface Navigable {
  navigateHistory(seq: number): Promise<string | null>;
  readonly navigationError: string | null;
}

/** Runs one navigation; a thrown error and a recorded failure both read as `failed`. */
export async function navigate(target: Navigable, seq: number | null): Promise<Navigation> {
  if (seq === null) return { status: 'no-location' };
  try {
    const id = await target.navigateHistory(seq);
    if (id) return { status: 'found', messageId: id };
    return target.navigationError ? { status: 'failed', error: target.navigationError } : { status: 'changed' };
  } catch (error) {
    return { status: 'failed', error: error instanceof Error ? error.message : String(error) };
  }
}

export function navigationText(n: Navigation): string | null {
  switch (n.status) {
    case 'loading': return NAV_TEXT.loading;
    case 'changed': return NAV_TEXT.changed;
    case 'failed': return NAV_TEXT.failed(n.error);
    case 'no-location': return NAV_TEXT.noLocation;
    default: return null;
  }
}
