// The open conversation's tool mode, handed from the chat view to the inspector's Permissions
// section, with the way to change it (the conversation owns the session it applies to).
export interface ChatTools { agentId: string; mode: string | null; saving: boolean; set: (mode: string) => void }
export const CHAT_TOOLS_EVENT = 'desktop-ng-chat-tools';

interface ToolsSource {
  toolMode: string | null;
  pendingToolMode: string | null;
  savingToolMode: boolean;
  setToolMode(mode: string): Promise<void>;
}

let last: ChatTools | null = null;
let lastSource: ToolsSource | null = null;

/** Called by the chat view on every render (`null` once it closes); only a change is announced. */
export function publishChatTools(agentId: string, source: ToolsSource | null): void {
  if (!source) {
    if (!last || last.agentId !== agentId) return;
    last = null;
    lastSource = null;
    window.dispatchEvent(new CustomEvent<ChatTools | null>(CHAT_TOOLS_EVENT, { detail: null }));
    return;
  }
  const mode = source.pendingToolMode ?? source.toolMode;
  if (last && lastSource === source && last.agentId === agentId && last.mode === mode && last.saving === source.savingToolMode) return;
  lastSource = source;
  last = { agentId, mode, saving: source.savingToolMode, set: (m) => void source.setToolMode(m) };
  window.dispatchEvent(new CustomEvent<ChatTools | null>(CHAT_TOOLS_EVENT, { detail: last }));
}

export const currentChatTools = (agentId: string): ChatTools | null => (last?.agentId === agentId ? last : null);
