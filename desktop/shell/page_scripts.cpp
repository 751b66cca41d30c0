#include "desktop/shell/page_scripts.hpp"

namespace desktop::shell {

// invoke(name, args, {headers}) posts to the IPC scheme: a JSON body for an object ({} when there
// are no arguments), the raw bytes for an ArrayBuffer or typed array. Both content types need a
// preflight, which is what tells the shell the page's own calls from requests other pages can make. listen() registers locally and with the event plugin; the
// shell calls __emit for events and __channel for channel messages, which are put back in order
// by their index.
const char* const kIpcScript = R"JS((() => {
  if (window.__QUELLAN_IPC__) return;
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  // This document's mark: channel numbers start again in every page, so messages name the page.
  const page = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      this.next = 0;
      this.pending = new Map();
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { __channel__: this.id, __page__: page }; }
  }
  async function invoke(cmd, args = {}, options = {}) {
    if (args === null || args === undefined) args = {};
    let body, type;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      type = 'application/octet-stream';
    } else {
      body = JSON.stringify(args);
      type = 'application/json';
    }
    const headers = Object.assign({}, options.headers || {}, { 'Content-Type': type });
    const response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body, headers });
    const ct = response.headers.get('Content-Type') || '';
    let value;
    if (ct.startsWith('application/json')) value = await response.json();
    else if (ct.startsWith('text/')) value = await response.text();
    else value = await response.arrayBuffer();
    if (!response.ok) throw value;
    return value;
  }
  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    try {
      await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => unlisten(event, id);
  }
  async function unlisten(event, id) {
    if (!listeners.delete(id)) return;
    await invoke('plugin:event|unlisten', { event, eventId: id });
  }
  function emitLocal(event, payload) {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  function channelMessage(mark, id, index, binary, data) {
    if (mark !== page) return;
    const channel = channels.get(id);
    if (!channel) return;
    let value = data;
    if (binary) {
      const text = atob(data);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      value = bytes.buffer;
    }
    channel.pending.set(index, value);
    while (channel.pending.has(channel.next)) {
      const message = channel.pending.get(channel.next);
      channel.pending.delete(channel.next);
      channel.next++;
      try { channel.onmessage(message); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__QUELLAN_IPC__', {
    value: Object.freeze({
      invoke, listen, unlisten, Channel,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
      __emit: emitLocal, __channel: channelMessage,
    }),
  });
})();
)JS";

// The page's Notification API answered by the native notification plugin.
const char* const kNotificationScript = R"JS((() => {
  const ipc = window.__QUELLAN_IPC__;
  if (!ipc) return;
  let permission = 'default';
  ipc.invoke('plugin:notification|permission_state').then((state) => {
    permission = state === 'prompt' ? 'default' : state;
  }, () => {});
  class Notification {
    constructor(title, options = {}) {
      this.title = title;
      this.body = options.body;
      ipc.invoke('plugin:notification|notify', { options: Object.assign({}, options, { title }) }).catch(() => {});
    }
    static get permission() { return permission; }
    static async requestPermission() {
      const state = await ipc.invoke('plugin:notification|request_permission');
      permission = state === 'prompt' ? 'default' : state;
      return permission;
    }
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: false, configurable: false });
})();
)JS";

// Links that would leave the page open in the system's default handler instead.
const char* const kOpenerScript = R"JS((() => {
  const ipc = window.__QUELLAN_IPC__;
  if (!ipc) return;
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target && event.target.closest ? event.target.closest('a') : null;
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch (e) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    ipc.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  }, false);
})();
)JS";

}  // namespace desktop::shell
