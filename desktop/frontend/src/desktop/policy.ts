// Whether the desktop window's content policy lets the page reach a backend. The policy comes with
// the page as a header the page cannot read, so the address is tried: a request the policy refuses
// fails at once and the document reports the violation. Nothing is sent when it is refused; when it
// is allowed, one uncredentialed GET may reach the address and is abandoned.
import { inDesktop } from '../ipc/ipc';

export const PROBE_LIMIT_MS = 1_500;
/** How long a failed probe waits for the violation report that says why it failed. */
export const REPORT_GRACE_MS = 250;

export const policyRefusalText = (host: string) =>
  `This app's window can't connect to ${host}: its security policy only allows Quellan's own servers. Enter one of those, or leave the field empty for the default.`;

interface Env {
  fetch: typeof fetch;
  document: Pick<Document, 'addEventListener' | 'removeEventListener'>;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (t: unknown) => void;
}

const browserEnv = (): Env => ({
  fetch: (i, o) => fetch(i, o),
  document,
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
});

/** True when the page's policy refuses connections to `url`'s origin. */
export function blockedByPolicy(url: string, env: Env = browserEnv()): Promise<boolean> {
  const target = new URL(url);
  return new Promise<boolean>((resolve) => {
    const abort = new AbortController();
    let done = false;
    let timer: unknown = null;
    const finish = (blocked: boolean) => {
      if (done) return;
      done = true;
      env.document.removeEventListener('securitypolicyviolation', onViolation);
      if (timer !== null) env.clearTimeout(timer);
      abort.abort();
      resolve(blocked);
    };
    const onViolation = (event: Event) => {
      const e = event as SecurityPolicyViolationEvent;
      const directive = e.effectiveDirective || e.violatedDirective || '';
      let origin = '';
      try {
        origin = new URL(e.blockedURI).origin;
      } catch {
        origin = e.blockedURI;
      }
      if (directive.startsWith('connect-src') && origin === target.origin) finish(true);
    };
    env.document.addEventListener('securitypolicyviolation', onViolation);
    timer = env.setTimeout(() => finish(false), PROBE_LIMIT_MS);
    env.fetch(target.href, { method: 'GET', mode: 'no-cors', credentials: 'omit', cache: 'no-store', referrerPolicy: 'no-referrer', signal: abort.signal })
      .then(() => finish(false), () => {
        if (done) return;
        env.clearTimeout(timer);
        timer = env.setTimeout(() => finish(false), REPORT_GRACE_MS);
      });
  });
}

/** The reason a backend address cannot be used in this window, or null (always null in a browser). */
export async function backendRefusal(url: string, env?: Env): Promise<string | null> {
  if (!url || !inDesktop()) return null;
  return (await blockedByPolicy(url, env)) ? policyRefusalText(new URL(url).host) : null;
}
