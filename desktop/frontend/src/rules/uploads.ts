// Uploads checked before sending: the agent's avatar and voice reference, feedback attachments,
// and room attachments. Each check answers the text to show, or null when the file may go.
export interface PickedFile {
  name: string;
  type: string;
  size: number;
}

const extension = (name: string) => /\.([a-z0-9]+)$/i.exec(name)?.[1]?.toLowerCase() ?? '';

const AVATAR_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
const AVATAR_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif'];

export function checkAvatar(file: PickedFile): string | null {
  if (!AVATAR_TYPES.includes(file.type) && !AVATAR_EXTENSIONS.includes(extension(file.name))) {
    return 'Pick an image (PNG, JPEG, WebP, GIF).';
  }
  if (file.size === 0) return 'That file is empty — pick an image that has something in it.';
  return null;
}

export const VOICE_LIMIT = 15_728_640;
const VOICE_TYPES = ['audio/wav', 'audio/x-wav', 'audio/mpeg', 'audio/mp3', 'audio/ogg', 'audio/webm', 'audio/mp4', 'video/mp4', 'video/webm'];
const VOICE_EXTENSIONS = ['mp3', 'wav', 'ogg', 'webm', 'm4a', 'm4b', 'mp4'];

export function checkVoice(file: PickedFile): string | null {
  if (!VOICE_TYPES.includes(file.type) && !VOICE_EXTENSIONS.includes(extension(file.name))) {
    return 'Pick an audio or video clip (MP3, WAV, M4A, OGG, WebM, MP4).';
  }
  if (file.size === 0) return 'That file is empty — pick a clip that has sound recorded.';
  if (file.size > VOICE_LIMIT) return 'Audio is capped at 15 MB — trim the clip and try again.';
  return null;
}

export const FEEDBACK_MAX_FILES = 5;
export const FEEDBACK_FILE_LIMIT = 26_214_400;
const FEEDBACK_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif', 'video/mp4', 'video/webm', 'video/quicktime'];
const FEEDBACK_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'mp4', 'webm', 'mov'];

export function checkFeedback(text: string, files: PickedFile[]): string | null {
  if (!text.trim()) return 'Describe what went wrong before sending the report.';
  if (files.length > FEEDBACK_MAX_FILES) return `A report can include at most ${FEEDBACK_MAX_FILES} attachments.`;
  for (const f of files) {
    if (!FEEDBACK_TYPES.includes(f.type) && !FEEDBACK_EXTENSIONS.includes(extension(f.name))) {
      return 'Pick a PNG, JPEG, WebP, GIF, MP4, WebM, or MOV file.';
    }
    if (f.size > FEEDBACK_FILE_LIMIT) return 'Attachments are capped at 25 MB each.';
  }
  return null;
}

/** The text of a failed report: an HTTP status, or none when no answer came. */
export function feedbackFailure(status: number | null): string {
  return status === null ? 'Bug report could not be sent — check your connection and try again.' : `Bug report submission failed (${status}).`;
}

export const ROOM_ATTACHMENT_LIMIT = 52_428_800;
