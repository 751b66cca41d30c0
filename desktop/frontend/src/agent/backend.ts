// The lifecycle controller's backend calls on the agents base. Every call that changes an agent
// makes one attempt: a lost answer is waited out against the roster, never sent again.
import type { BackendClient } from '../api/client';
import type { LifecycleBackend } from './lifecycle';
import { clearVoiceReferences } from '../voice/voice_replies';

type AgentRecord = Record<string, unknown> | null;

export const DESKTOP_ROUTE = { port: 3000, auth: true, prefix: 'desktop' };

const str = (v: unknown) => (typeof v === 'string' && v ? v : null);

export function lifecycleBackend(client: BackendClient): LifecycleBackend {
  const http = client.agents;
  const at = (id: string) => `/deployments/${encodeURIComponent(id)}`;
  const post = (id: string, op: string, signal: AbortSignal) =>
    http.request<AgentRecord>({ method: 'POST', path: `${at(id)}/${op}`, signal, attempts: 1 }).then((r) => r ?? null);
  return {
    start: (id, signal) => post(id, 'start', signal),
    stop: (id, signal) => post(id, 'stop', signal),
    archive: (id, signal) => post(id, 'archive', signal),
    restore: (id, signal) => post(id, 'restore', signal),
    delete: (id, signal, timeoutMs) =>
      http.request<AgentRecord>({ method: 'DELETE', path: at(id), signal, attempts: 1, redirect: 'error', timeoutMs }).then((r) => r ?? null),
    async setDesktopEnabled(id, enabled, signal) {
      if (enabled) await http.request({ method: 'PUT', path: `${at(id)}/routes/desktop`, json: DESKTOP_ROUTE, signal, attempts: 1 });
      else await http.request({ method: 'DELETE', path: `${at(id)}/routes/desktop`, signal, attempts: 1 });
      await http.request({ method: 'PATCH', path: `${at(id)}/env/VRELL_DESKTOP_ENABLED`, json: { value: enabled ? '1' : '0' }, signal, attempts: 1 });
      return null;
    },
    setRuntime: (id, runtime, resetImage, signal) =>
      http.request<AgentRecord>({ method: 'PATCH', path: at(id), json: { runtime, reset_image: resetImage }, signal, attempts: 1 })
        .then((r) => r ?? null),
    async uploadAvatar(id, file, signal) {
      const r = await http.request<Record<string, unknown>>({
        method: 'POST', path: `${at(id)}/profile-image`, body: file, contentType: file.type || 'application/octet-stream', signal, attempts: 1,
      });
      return str(r?.avatar_url);
    },
    deleteAvatar: (id, signal) => http.request({ method: 'DELETE', path: `${at(id)}/profile-image`, signal, attempts: 1 }),
    async uploadVoice(id, file, signal) {
      const r = await http.request<Record<string, unknown>>({
        method: 'POST', path: `${at(id)}/avatar-audio`, body: file, contentType: file.type || 'application/octet-stream', signal, attempts: 1,
      });
      clearVoiceReferences();
      return str(r?.avatar_audio_url);
    },
    async deleteVoice(id, signal) {
      const r = await http.request({ method: 'DELETE', path: `${at(id)}/avatar-audio`, signal, attempts: 1 });
      clearVoiceReferences();
      return r;
    },
  };
}
