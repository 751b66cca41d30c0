// Conversation attachments written into the agent's file area: sizes checked before any request,
// then each file written once (no automatic retry) through the file access the backend grants.
import type { BackendClient } from '../api/client';
import {
  HOSTED_ATTACHMENT_LIMIT, RUNNER_FILE_LIMIT, attachmentLimit, attachmentName, checkAttachmentSize, fileFailureText,
  inboxPath, parseFileToken, type FileAccess, type WrittenAttachment,
} from '../rules/files';

export interface PickedAttachment {
  /** The path the file was given under; only its components become the inbox name. */
  path: string;
  blob: Blob;
}

function base64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

const mimeOf = (a: PickedAttachment) => a.blob.type || (/\.(txt|md|json|csv|log|ya?ml|toml|ts|js|py|sh)$/i.test(a.path) ? 'text/plain' : 'application/octet-stream');

/** The refusal of the first file over the limit the agent's placement allows, or null. */
export function checkAttachments(files: PickedAttachment[], onRunner: boolean, access: FileAccess | null = null): string | null {
  const limit = access ? attachmentLimit(access) : onRunner ? RUNNER_FILE_LIMIT : HOSTED_ATTACHMENT_LIMIT;
  for (const f of files) {
    const refused = checkAttachmentSize(attachmentName(f.path), f.blob.size, limit);
    if (refused) return refused;
  }
  return null;
}

/** Writes every file into `.inbox/`; throws the file failure text of the first write that fails. */
export async function writeAttachments(client: BackendClient, agentId: string, onRunner: boolean, files: PickedAttachment[],
  random?: (n: number) => Uint8Array): Promise<WrittenAttachment[]> {
  const early = checkAttachments(files, onRunner);
  if (early) throw new Error(early);
  const http = client.agents;
  const id = encodeURIComponent(agentId);
  const access = parseFileToken(await http.request({ method: 'POST', path: `/deployments/${id}/files/token`, attempts: 1 }));
  const late = checkAttachments(files, onRunner, access);
  if (late) throw new Error(late);
  const written: WrittenAttachment[] = [];
  for (const f of files) {
    const relativePath = inboxPath(f.path, random);
    const bytes = new Uint8Array(await f.blob.arrayBuffer());
    try {
      if (access.transport === 'runner') {
        for (let offset = 0; offset < bytes.length || offset === 0; offset += access.chunkBytes) {
          const chunk = bytes.subarray(offset, offset + access.chunkBytes);
          await http.request({
            method: 'POST', path: `/deployments/${id}/files/transfer`, attempts: 1,
            json: { op: 'write', path: relativePath, offset, total: bytes.length, data: base64(chunk), final: offset + chunk.length >= bytes.length },
          });
          if (bytes.length === 0) break;
        }
      } else {
        const url = `${access.url}/files/${relativePath.split('/').map(encodeURIComponent).join('/')}`;
        const response = await fetch(url, { method: 'PUT', headers: { Authorization: `Bearer ${access.token}` }, body: bytes });
        if (!response.ok) throw new Error(`File write failed (${response.status})`);
      }
    } catch (error) {
      throw new Error(fileFailureText(error, true));
    }
    const mimeType = mimeOf(f);
    written.push({
      name: attachmentName(f.path), relativePath, mimeType, size: bytes.length,
      dataBase64: mimeType.startsWith('image/') ? base64(bytes) : undefined,
    });
  }
  return written;
}
