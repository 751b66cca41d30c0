// Text shown as typed. A long one is cut into pieces at line ends (else spaces) that the page lays
// out only while they are near the view (content-visibility), so a megabyte of text costs nothing
// off screen. Kept out of the Markdown chunk: it is also what shows until that chunk is in.

const PIECE = 8 * 1024;

export function PlainText({ text, className }: { text: string; className?: string }) {
  const cls = `plain-text${className ? ` ${className}` : ''}`;
  if (text.length <= PIECE) return <div className={cls}>{text}</div>;
  const pieces: string[] = [];
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, at + PIECE);
    if (end < text.length) {
      const line = text.lastIndexOf('\n', end);
      const space = text.lastIndexOf(' ', end);
      if (line > at + PIECE / 2) end = line + 1;
      else if (space > at + PIECE / 2) end = space + 1;
    }
    pieces.push(text.slice(at, end));
    at = end;
  }
  return <div className={`${cls} md-pieces`}>{pieces.map((piece, i) => <div key={i} className="md-piece">{piece}</div>)}</div>;
}
