// The line diff of a file edit shown in a tool row: common head and tail as context, the middle as
// a shortest edit script, or as all deletions then all additions when it is too large.
export type DiffLine = { kind: 'context' | 'add' | 'del'; text: string };

export const DIFF_MIDDLE_LIMIT = 2000;

const lines = (text: string) => text.replace(/\r\n?/g, '\n').split('\n');

/** Myers' O(ND) shortest edit script of `a` into `b`. */
function myers(a: string[], b: string[]): DiffLine[] {
  const n = a.length;
  const m = b.length;
  const max = n + m;
  const v = new Int32Array(2 * max + 2);
  const trace: Int32Array[] = [];
  outer: for (let d = 0; d <= max; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[max + k - 1] < v[max + k + 1]) ? v[max + k + 1] : v[max + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[max + k] = x;
      if (x >= n && y >= m) break outer;
    }
  }
  const out: DiffLine[] = [];
  let x = n;
  let y = m;
  for (let d = trace.length - 1; d >= 0; d--) {
    const vv = trace[d];
    const k = x - y;
    const prevK = k === -d || (k !== d && vv[max + k - 1] < vv[max + k + 1]) ? k + 1 : k - 1;
    const prevX = vv[max + prevK];
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      out.push({ kind: 'context', text: a[--x] });
      y--;
    }
    if (d > 0) {
      if (x === prevX) out.push({ kind: 'add', text: b[--y] });
      else out.push({ kind: 'del', text: a[--x] });
    }
  }
  return out.reverse();
}

export function diffLines(before: string, after: string): DiffLine[] {
  const a = lines(before);
  const b = lines(after);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const midA = a.slice(head, a.length - tail);
  const midB = b.slice(head, b.length - tail);
  const context = (xs: string[]) => xs.map((text): DiffLine => ({ kind: 'context', text }));
  const middle = midA.length + midB.length > DIFF_MIDDLE_LIMIT
    ? [...midA.map((text): DiffLine => ({ kind: 'del', text })), ...midB.map((text): DiffLine => ({ kind: 'add', text }))]
    : myers(midA, midB);
  return [...context(a.slice(0, head)), ...middle, ...context(a.slice(a.length - tail))];
}
