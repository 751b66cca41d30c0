// Parses message Markdown away from the page's main thread: one text in, its tree out.
import { parseMarkdown } from './markdown_parse';

self.onmessage = (event: MessageEvent<{ id: number; text: string }>) => {
  const { id, text } = event.data;
  self.postMessage({ id, parsed: parseMarkdown(text) });
};
