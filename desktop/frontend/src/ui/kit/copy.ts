// Copying text for the copy buttons: one place, so the desktop's clipboard can take over here.
export async function copyText(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error('The clipboard is not available here.');
  await navigator.clipboard.writeText(text);
}
