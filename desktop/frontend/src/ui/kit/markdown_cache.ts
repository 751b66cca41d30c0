// Parsed message Markdown, kept per text so that drawing a history again parses nothing again.
// Short texts parse at once on the page (a few milliseconds at most); longer ones parse in a worker,
// one at a time, each within PARSE_BUDGET_MS: a parse that runs past it ends with its worker and
// the text is shown plain. Without workers (tests in node) everything parses at once.
import { MARKDOWN_LIMIT, parseMarkdown, type Parsed } from './markdown_parse';

/** Texts up to this length are parsed on the page itself. */
export const INLINE_LIMIT = 4 * 1024;
export const PARSE_BUDGET_MS = 2000;
const CACHE_CHARS = 16 * 1024 * 1024;
const CACHE_ENTRIES = 4000;

const cache = new Map<string, Parsed>();
let cachedChars = 0;

function remember(text: string, parsed: Parsed) {
  cache.set(text, parsed);
  cachedChars += text.length;
  for (const [old] of cache) {
    if (cachedChars <= CACHE_CHARS && cache.size <= CACHE_ENTRIES) break;
    cache.delete(old);
    cachedChars -= old.length;
  }
}

/** The tree of `text` when it is known or cheap; undefined when it has to be parsed in the worker. */
export function parsedNow(text: string): Parsed | undefined {
  if (text.length > MARKDOWN_LIMIT) return { kind: 'plain', reason: 'long' };
  const known = cache.get(text);
  if (known) {
    // Most recently used last.
    cache.delete(text);
    cache.set(text, known);
    return known;
  }
  if (text.length > INLINE_LIMIT && typeof Worker !== 'undefined') return undefined;
  const parsed = parseMarkdown(text);
  remember(text, parsed);
  return parsed;
}

type Job = { id: number; text: string; waiters: ((parsed: Parsed) => void)[] };
const queue: Job[] = [];
const byText = new Map<string, Job>();
let worker: Worker | null = null;
let running: Job | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let nextId = 0;

function settle(job: Job, parsed: Parsed) {
  if (timer) clearTimeout(timer);
  timer = null;
  running = null;
  byText.delete(job.text);
  remember(job.text, parsed);
  for (const waiter of job.waiters) waiter(parsed);
  pump();
}

function startWorker(): Worker | null {
  try {
    const w = new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
    w.onmessage = (event: MessageEvent<{ id: number; parsed: Parsed }>) => {
      if (running && event.data.id === running.id) settle(running, event.data.parsed);
    };
    // A worker that cannot load or fails leaves its text plain; the next text gets a new one.
    w.onerror = () => {
      w.terminate();
      if (worker === w) worker = null;
      if (running) settle(running, { kind: 'plain', reason: 'slow' });
    };
    return w;
  } catch {
    return null;
  }
}

function pump() {
  if (running) return;
  const job = queue.shift();
  if (!job) return;
  worker ??= startWorker();
  if (!worker) {
    settle(job, { kind: 'plain', reason: 'slow' });
    return;
  }
  running = job;
  timer = setTimeout(() => {
    worker?.terminate();
    worker = null;
    settle(job, { kind: 'plain', reason: 'slow' });
  }, PARSE_BUDGET_MS);
  worker.postMessage({ id: job.id, text: job.text });
}

/** The tree of `text`, parsed in the worker (one parse per text however many ask). */
export function parseLater(text: string): Promise<Parsed> {
  const now = parsedNow(text);
  if (now) return Promise.resolve(now);
  return new Promise((resolve) => {
    const pending = byText.get(text);
    if (pending) {
      pending.waiters.push(resolve);
      return;
    }
    const job: Job = { id: ++nextId, text, waiters: [resolve] };
    byText.set(text, job);
    queue.push(job);
    pump();
  });
}
