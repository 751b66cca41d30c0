// System notifications of a conversation: "{agent} replied" and "{agent} needs your approval",
// shown only when the agent's switch is on, the window is in the background and permission is
// granted; the body is the text cleaned for speech and cut to 32 words.
import { invoke, inDesktop } from '../ipc/ipc';
import { speechText } from '../voice/speech_text';

export type NotifyKind = 'replied' | 'approval';
export const NOTIFY_WORDS = 32;
export const notifyKey = (agentId: string) => `desktop-ng-notify:${agentId}`;

export interface NotifierEnv {
  /** The stored switch of the agent (`1` on, `0` off; on when absent). */
  setting(key: string): string | null;
  /** Whether the window has the focus. */
  focused(): Promise<boolean>;
  permitted(): Promise<boolean>;
  show(title: string, body: string): void;
}

export function notificationTitle(agentName: string, kind: NotifyKind): string {
  return kind === 'replied' ? `${agentName} replied` : `${agentName} needs your approval`;
}

/** Shows the notification when the rules allow it; resolves whether it was shown. */
export async function notifyAgent(env: NotifierEnv, agent: { id: string; name: string }, kind: NotifyKind, text: string): Promise<boolean> {
  if ((env.setting(notifyKey(agent.id)) ?? '1') !== '1') return false;
  const body = speechText(text, NOTIFY_WORDS);
  if (!body) return false;
  try {
    if (await env.focused()) return false;
    if (!(await env.permitted())) return false;
    env.show(notificationTitle(agent.name, kind), body);
    return true;
  } catch {
    return false;
  }
}

/** The page's notifier: the window's focus from the desktop (else the document's visibility), the web notification interface. */
export const pageNotifier: NotifierEnv = {
  setting: (key) => (typeof localStorage === 'undefined' ? null : localStorage.getItem(key)),
  async focused() {
    if (inDesktop()) {
      try {
        return Boolean(await invoke<boolean>('plugin:window|is_focused'));
      } catch {
        // The document's visibility below.
      }
    }
    return typeof document !== 'undefined' && !document.hidden;
  },
  async permitted() {
    if (typeof Notification === 'undefined') return false;
    if (Notification.permission === 'default' && inDesktop()) {
      return Boolean(await invoke<boolean>('plugin:notification|is_permission_granted').catch(() => false));
    }
    return Notification.permission === 'granted';
  },
  show(title, body) {
    new Notification(title, { body });
  },
};
