// Files dropped on the conversation: each is checked with the conversation's own size check, whose
// text names the limit actually enforced (50 MiB on a runner); the others still attach.
import { checkAttachments, type PickedAttachment } from '../conversation/attachments';

export const NO_ATTACHMENTS = "This agent can't take file attachments.";

export function dropFiles<T extends PickedAttachment>(files: T[], onRunner: boolean, canAttach: boolean): { accepted: T[]; notes: string[] } {
  if (!canAttach) return { accepted: [], notes: files.length ? [NO_ATTACHMENTS] : [] };
  const accepted: T[] = [];
  const notes: string[] = [];
  for (const f of files) {
    const refused = checkAttachments([f], onRunner);
    if (refused) notes.push(refused);
    else accepted.push(f);
  }
  return { accepted, notes };
}
