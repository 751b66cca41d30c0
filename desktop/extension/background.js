// The service worker and the selected-tab controller: one owner-approved tab, reached through
// the debugger, driven by a host port. The worker opens no port itself; a caller may pass one.
import {
  ACTIVE_TAB_QUERY,
  ALLOWED_COMMANDS,
  DEBUGGER_PROTOCOL_VERSION,
  FORWARDED_EVENTS,
  MESSAGE_TYPES,
  REQUESTS_ENABLED_KEY,
  SESSION_RECORD_KEY,
} from './constants.js';

class Failure extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const MESSAGES = {
  requestFields: 'A request requires requestId, revision, and grantGeneration.',
  noTabId: 'The active tab has no numeric tab id.',
  incognito: 'Incognito tabs cannot be shared.',
  oneTab: 'Exactly one active tab in the last-focused window is required.',
  invalidUrl: 'The active tab is not an ordinary HTTP or HTTPS document.',
  navigating: 'The active tab has a pending navigation; retry after it settles.',
  candidateChanged: 'The selected tab or URL changed before attachment.',
  invalidBinding: 'The operation does not contain a complete approval binding.',
  stale: 'A delayed request cannot replace a newer candidate.',
  requestMismatch: 'The request identity changed at the same revision.',
  busy: 'Another selected-tab request is already in progress.',
  approvalGrant: 'Approval does not match the current candidate and grant.',
  approvalTab: 'Approval does not match the exact captured tab and URL.',
  invalidTarget: 'The attached debugger did not return a real page target.',
  targetMismatch: 'The debugger target does not match the approved URL.',
  commandScope: 'The command is not scoped to the active approved record.',
  commandTarget: 'The command target does not match the approved page target.',
  commandFields: 'A command requires an id and method.',
  commandParams: 'Command params must be an object.',
  forbidden: 'Only allowlisted page-scoped commands are accepted.',
  disabled: 'Selected-tab requests are disabled by the Mac owner.',
  hostStopMismatch: 'Stop does not match the current approved record.',
  popupStopMismatch: 'No matching pending or active request.',
  unknown: 'Unknown selected-tab operation.',
  detachFailed: 'Debugger detach failed; cleanup remains uncertain. ',
  persistFailed: 'Requests were revoked, but availability could not be persisted.',
};

const isText = (value) => typeof value === 'string' && value.length > 0;
const isPositiveInteger = (value) => Number.isInteger(value) && value > 0;
const isTabId = (value) => Number.isInteger(value) && value >= 0;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isIdentity = (value) => isObject(value) && isText(value.id) && isText(value.name);
const LIVE_PHASES = new Set(['candidate', 'pending', 'active']);

export function normaliseUrl(text) {
  if (typeof text !== 'string') return null;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

// The tab check shared by capture, recheck and the navigation watch.
function checkTab(tab) {
  if (!isObject(tab) || !isTabId(tab.id)) throw new Failure('invalid-tab', MESSAGES.noTabId);
  if (tab.incognito) throw new Failure('invalid-tab', MESSAGES.incognito);
  const url = normaliseUrl(tab.url);
  if (!url) throw new Failure('invalid-url', MESSAGES.invalidUrl);
  if (isText(tab.pendingUrl) && normaliseUrl(tab.pendingUrl) !== url) {
    throw new Failure('tab-navigating', MESSAGES.navigating);
  }
  return { tabId: tab.id, url, title: isText(tab.title) ? tab.title : url };
}

function errorOf(error, fallbackCode) {
  if (error instanceof Failure) return { code: error.code, message: error.message };
  const message = isText(error?.message) ? error.message : String(error ?? 'Unknown error');
  return { code: fallbackCode, message };
}

function bindingOf(record) {
  return {
    requestId: record.requestId,
    revision: record.revision,
    candidateId: record.candidateId,
    grantGeneration: record.grantGeneration,
    agentId: record.agent.id,
    hostId: record.host.id,
  };
}

function isCompleteBinding(message) {
  return isObject(message) && isText(message.requestId) && isText(message.candidateId) &&
    isText(message.agentId) && isText(message.hostId) &&
    isPositiveInteger(message.revision) && isPositiveInteger(message.grantGeneration);
}

function matchesBinding(record, message) {
  if (!record) return false;
  const binding = bindingOf(record);
  return Object.keys(binding).every((key) => binding[key] === message[key]);
}

export function publicRecord(record) {
  const out = {
    ...bindingOf(record),
    phase: record.phase,
    agent: { ...record.agent },
    host: { ...record.host },
    tabId: record.tabId,
    url: record.url,
    title: record.title,
    revoked: record.revoked,
  };
  if (record.targetId && record.phase !== 'candidate' && record.phase !== 'pending') out.targetId = record.targetId;
  if (record.reason) out.reason = record.reason;
  if (record.error) out.error = { ...record.error };
  if (record.cleanupDebt) out.cleanupDebt = { ...record.cleanupDebt };
  return out;
}

function isRecoveryRecord(value) {
  return isObject(value) && (value.phase === 'active' || value.phase === 'uncertain') &&
    isCompleteBinding(value) && isIdentity(value.agent) && isIdentity(value.host) &&
    value.agent.id === value.agentId && value.host.id === value.hostId &&
    isTabId(value.tabId) && normaliseUrl(value.url) === value.url &&
    (value.phase !== 'active' || isText(value.targetId)) && typeof value.attached === 'boolean';
}

export function startBackground(api, options = {}) {
  if (!api?.runtime?.onMessage || typeof api.runtime.onMessage.addListener !== 'function') {
    throw new TypeError('A Chrome MV3 API object is required.');
  }
  const port = options.port ?? null;
  let portGone = !port;
  let enabled = false;
  let record = null;
  let requestChain = Promise.resolve();
  let storageChain = Promise.resolve();
  const removers = [];

  const listen = (event, handler) => {
    if (!event || typeof event.addListener !== 'function') return;
    event.addListener(handler);
    removers.push(() => event.removeListener?.(handler));
  };

  const hostAvailable = () => !portGone;
  const getState = () => ({
    host: { available: hostAvailable(), status: hostAvailable() ? 'connected' : 'unavailable' },
    requests: { enabled },
    record: record ? publicRecord(record) : null,
  });

  // Storage writes run one after another; the caller decides whether a failure matters.
  const chainStorage = (write) => {
    const result = storageChain.then(write);
    storageChain = result.catch(() => {});
    return result;
  };
  const saveRecovery = (r) => {
    if (r.phase !== 'active' && r.phase !== 'uncertain') return;
    const saved = { ...publicRecord(r), attached: r.attached };
    chainStorage(() => api.storage.session.set({ [SESSION_RECORD_KEY]: saved })).catch(() => {});
  };
  const clearRecovery = () => {
    chainStorage(() => api.storage.session.remove(SESSION_RECORD_KEY)).catch(() => {});
  };

  const send = (message) => {
    if (portGone) return;
    try {
      port.postMessage(message);
    } catch {
      hostDisconnected();
    }
  };
  const sendState = (r) => {
    if (r === record) send({ type: 'selected-tab/state', state: publicRecord(r) });
  };
  const sendError = (error, requestId) => {
    const message = { type: 'selected-tab/error', error };
    if (isText(requestId)) message.requestId = requestId;
    send(message);
  };

  const isCurrent = (r) => r === record && !r.revoked;

  function finishStopped(r) {
    if (r.phase === 'stopped') return;
    r.phase = 'stopped';
    r.attached = false;
    delete r.cleanupDebt;
    if (r === record) clearRecovery();
    sendState(r);
  }

  function finishUncertain(r, error) {
    if (r.phase !== 'stopping') return;
    if (r.tabGone) return finishStopped(r);
    r.phase = 'uncertain';
    const browserMessage = isText(error?.message) ? error.message : 'Unknown error';
    r.error = { code: 'detach-failed', message: MESSAGES.detachFailed + browserMessage };
    r.cleanupDebt = { tabId: r.tabId, ...(r.targetId ? { targetId: r.targetId } : {}), operation: 'debugger.detach' };
    if (r === record) saveRecovery(r);
    sendState(r);
  }

  // A refused detach of a tab the debugger no longer holds is a finished detach.
  async function stillAttached(tabId) {
    try {
      const targets = await api.debugger.getTargets();
      return targets.some((target) => target.tabId === tabId && target.attached === true);
    } catch {
      return true;
    }
  }

  function stop(r, reason, { error, detached = false, announce = false } = {}) {
    if (!r || r !== record || r.phase === 'uncertain' || r.phase === 'stopped' || r.revoked) {
      return r?.pendingCleanup ?? Promise.resolve();
    }
    r.revoked = true;
    r.reason = reason;
    r.phase = 'stopping';
    if (error) r.error = error;
    if (detached) {
      r.attached = false;
      sendState(r);
      finishStopped(r);
      return Promise.resolve();
    }
    sendState(r);
    if (announce) {
      send({ type: 'selected-tab/stop', ...bindingOf(r), ...(r.targetId ? { targetId: r.targetId } : {}) });
    }
    r.pendingCleanup = (async () => {
      if (r.pendingAttach) await r.pendingAttach.catch(() => {});
      if (r.tabGone || !r.attached) return finishStopped(r);
      try {
        await api.debugger.detach({ tabId: r.tabId });
      } catch (detachError) {
        if (r.phase === 'stopping' && !r.tabGone && await stillAttached(r.tabId)) {
          return finishUncertain(r, detachError);
        }
      }
      finishStopped(r);
    })();
    return r.pendingCleanup;
  }

  function hostDisconnected() {
    if (portGone) return;
    portGone = true;
    if (record && LIVE_PHASES.has(record.phase) && !record.revoked) stop(record, 'host-disconnected');
  }

  async function activate(r) {
    try {
      const tab = checkTab(await api.tabs.get(r.tabId));
      if (!isCurrent(r)) return;
      if (tab.tabId !== r.tabId || tab.url !== r.url) throw new Failure('candidate-changed', MESSAGES.candidateChanged);
      r.pendingAttach = Promise.resolve(api.debugger.attach({ tabId: r.tabId }, DEBUGGER_PROTOCOL_VERSION))
        .then(() => { r.attached = true; });
      await r.pendingAttach;
      if (!isCurrent(r)) return;
      const info = await api.debugger.sendCommand({ tabId: r.tabId }, 'Target.getTargetInfo', {});
      if (!isCurrent(r)) return;
      const target = info?.targetInfo;
      const targetId = typeof target?.targetId === 'string' ? target.targetId.trim() : '';
      if (!targetId || target.type !== 'page') throw new Failure('invalid-target', MESSAGES.invalidTarget);
      if (normaliseUrl(target.url) !== r.url) throw new Failure('target-mismatch', MESSAGES.targetMismatch);
      r.targetId = targetId;
      r.phase = 'active';
      saveRecovery(r);
      sendState(r);
    } catch (error) {
      if (isCurrent(r)) stop(r, 'activation-failed', { error: errorOf(error, 'activation-failed') });
    }
  }

  async function handleRequest(message) {
    if (!enabled) throw new Failure('requests-disabled', MESSAGES.disabled);
    if (!isText(message.requestId) || !isPositiveInteger(message.revision) || !isPositiveInteger(message.grantGeneration)) {
      throw new Failure('invalid-request', MESSAGES.requestFields);
    }
    if (!isIdentity(message.agent)) throw new Failure('invalid-request', 'Agent identity requires a nonempty id and name.');
    if (!isIdentity(message.host)) throw new Failure('invalid-request', 'Host identity requires a nonempty id and name.');
    const existing = record;
    if (existing && existing.phase !== 'stopped') {
      if (existing.phase !== 'candidate' || existing.requestId !== message.requestId) {
        throw new Failure('request-busy', MESSAGES.busy);
      }
      if (message.revision < existing.revision) throw new Failure('stale-revision', MESSAGES.stale);
      if (message.revision === existing.revision) {
        const same = message.grantGeneration === existing.grantGeneration &&
          ['agent', 'host'].every((key) => message[key].id === existing[key].id && message[key].name === existing[key].name);
        if (!same) throw new Failure('request-mismatch', MESSAGES.requestMismatch);
        sendState(existing);
        return;
      }
    }
    const tabs = await api.tabs.query({ ...ACTIVE_TAB_QUERY });
    if (!Array.isArray(tabs) || tabs.length !== 1) throw new Failure('invalid-tab', MESSAGES.oneTab);
    const tab = checkTab(tabs[0]);
    if (portGone) return;
    if (record !== existing) throw new Failure('request-busy', MESSAGES.busy);
    record = {
      requestId: message.requestId,
      revision: message.revision,
      candidateId: crypto.randomUUID(),
      grantGeneration: message.grantGeneration,
      agent: { id: message.agent.id, name: message.agent.name },
      host: { id: message.host.id, name: message.host.name },
      tabId: tab.tabId,
      url: tab.url,
      title: tab.title,
      phase: 'candidate',
      revoked: false,
      attached: false,
    };
    clearRecovery();
    sendState(record);
  }

  function handleApprove(message) {
    const r = record;
    if (!r || r.phase !== 'candidate' || r.revoked || !matchesBinding(r, message)) {
      throw new Failure('approval-mismatch', MESSAGES.approvalGrant);
    }
    const candidate = message.candidate;
    if (!isObject(candidate) || candidate.id !== r.candidateId || candidate.tabId !== r.tabId || candidate.url !== r.url) {
      throw new Failure('approval-mismatch', MESSAGES.approvalTab);
    }
    r.phase = 'pending';
    sendState(r);
    activate(r);
  }

  function handleCommand(message) {
    const r = record;
    if (!r || r.phase !== 'active' || r.revoked || !matchesBinding(r, message)) {
      throw new Failure('command-scope', MESSAGES.commandScope);
    }
    if (message.targetId !== r.targetId) throw new Failure('command-scope', MESSAGES.commandTarget);
    const command = message.command;
    const idOk = isText(command?.id) || (typeof command?.id === 'number' && Number.isFinite(command.id));
    if (!isObject(command) || !idOk || !isText(command.method)) throw new Failure('invalid-command', MESSAGES.commandFields);
    const params = command.params === undefined ? {} : command.params;
    if (!isObject(params)) throw new Failure('invalid-command', MESSAGES.commandParams);
    if (!ALLOWED_COMMANDS.has(command.method)) throw new Failure('command-forbidden', MESSAGES.forbidden);
    const reply = (outcome) => {
      if (!isCurrent(r) || r.phase !== 'active') return;
      send({ type: 'selected-tab/commandResult', ...bindingOf(r), targetId: r.targetId, commandId: command.id, ...outcome });
    };
    Promise.resolve()
      .then(() => api.debugger.sendCommand({ tabId: r.tabId }, command.method, params))
      .then((result) => reply({ result: result ?? {} }), (error) => reply({ error: errorOf(error, 'command-failed') }));
  }

  function handleHostStop(message) {
    const r = record;
    if (!r || r.phase === 'stopped' || r.phase === 'uncertain' || !matchesBinding(r, message)) {
      throw new Failure('stop-mismatch', MESSAGES.hostStopMismatch);
    }
    stop(r, 'host-stop');
  }

  async function handlePortMessage(message) {
    await ready;
    if (portGone) return;
    const requestId = isObject(message) ? message.requestId : undefined;
    try {
      if (!isObject(message)) throw new Failure('unknown-message', MESSAGES.unknown);
      if (message.type === 'selected-tab/request') {
        const turn = requestChain.then(() => handleRequest(message));
        requestChain = turn.catch(() => {});
        await turn;
        return;
      }
      const handlers = {
        'selected-tab/approve': handleApprove,
        'selected-tab/stop': handleHostStop,
        'selected-tab/command': handleCommand,
      };
      const handler = handlers[message.type];
      if (!handler) throw new Failure('unknown-message', MESSAGES.unknown);
      if (!isCompleteBinding(message)) throw new Failure('invalid-binding', MESSAGES.invalidBinding);
      handler(message);
    } catch (error) {
      if (!portGone) sendError(errorOf(error, 'operation-failed'), requestId);
    }
  }

  async function handlePopup(message) {
    await ready;
    if (message.type === MESSAGE_TYPES.GET_STATE) return { ok: true, state: getState() };
    if (message.type === MESSAGE_TYPES.TOGGLE_REQUESTS) {
      enabled = !enabled;
      let stopping = Promise.resolve();
      if (!enabled && record && LIVE_PHASES.has(record.phase) && !record.revoked) {
        stopping = stop(record, 'requests-disabled', { announce: true });
      }
      try {
        await chainStorage(() => api.storage.local.set({ [REQUESTS_ENABLED_KEY]: enabled }));
      } catch {
        await stopping;
        return { ok: false, error: { code: 'preference-persist-failed', message: MESSAGES.persistFailed }, state: getState() };
      }
      return { ok: true, state: getState() };
    }
    // STOP
    const r = record;
    if (!r || r.requestId !== message.requestId || !['pending', 'active', 'stopping'].includes(r.phase)) {
      return { ok: false, error: { code: 'stop-mismatch', message: MESSAGES.popupStopMismatch }, state: getState() };
    }
    await stop(r, 'user-stop', { announce: true });
    return { ok: true, state: getState() };
  }

  async function recover() {
    try {
      if (typeof options.enabled === 'boolean') {
        enabled = options.enabled;
      } else {
        const stored = await api.storage.local.get(REQUESTS_ENABLED_KEY);
        enabled = stored?.[REQUESTS_ENABLED_KEY] === true;
      }
    } catch {
      enabled = false;
    }
    let restored = null;
    try {
      const stored = await api.storage.session.get(SESSION_RECORD_KEY);
      const saved = stored?.[SESSION_RECORD_KEY];
      if (!isRecoveryRecord(saved)) {
        if (saved !== undefined) clearRecovery();
        return;
      }
      restored = {
        requestId: saved.requestId,
        revision: saved.revision,
        candidateId: saved.candidateId,
        grantGeneration: saved.grantGeneration,
        agent: { id: saved.agent.id, name: saved.agent.name },
        host: { id: saved.host.id, name: saved.host.name },
        tabId: saved.tabId,
        url: saved.url,
        title: isText(saved.title) ? saved.title : saved.url,
        phase: saved.phase,
        revoked: saved.phase === 'uncertain' ? true : false,
        attached: saved.attached,
        ...(isText(saved.targetId) ? { targetId: saved.targetId.trim() } : {}),
        ...(isText(saved.reason) ? { reason: saved.reason } : {}),
        ...(isObject(saved.error) ? { error: { code: saved.error.code, message: saved.error.message } } : {}),
        ...(isObject(saved.cleanupDebt) ? { cleanupDebt: { ...saved.cleanupDebt } } : {}),
      };
      if (record) return; // a browser event or request already moved on
      record = restored;
      if (restored.phase === 'uncertain') return;
      if (!enabled) {
        await stop(restored, 'requests-disabled', { announce: true });
      } else if (portGone) {
        await stop(restored, 'host-unavailable');
      } else {
        let same = false;
        try {
          const tab = checkTab(await api.tabs.get(restored.tabId));
          same = tab.tabId === restored.tabId && tab.url === restored.url;
        } catch {
          same = false;
        }
        if (!same) await stop(restored, 'recovery-mismatch');
      }
    } catch {
      if (restored && record === restored) record = null;
    }
  }

  // Listeners are added before any wait so that a woken worker sees the event that woke it.
  listen(api.runtime.onMessage, (message, _sender, sendResponse) => {
    if (!isObject(message) || !Object.values(MESSAGE_TYPES).includes(message.type)) return undefined;
    handlePopup(message).then(sendResponse, (error) => {
      sendResponse({ ok: false, error: errorOf(error, 'operation-failed'), state: getState() });
    });
    return true;
  });
  listen(api.debugger?.onEvent, (source, method, params) => {
    const r = record;
    if (!r || source?.tabId !== r.tabId || r.phase !== 'active' || r.revoked || !FORWARDED_EVENTS.has(method)) return;
    if (method === 'Page.frameNavigated' && !params?.frame?.parentId) {
      stop(r, 'tab-navigated');
      return;
    }
    send({ type: 'selected-tab/event', ...bindingOf(r), targetId: r.targetId, event: { method, params: params ?? {} } });
  });
  listen(api.debugger?.onDetach, (source, reason) => {
    const r = record;
    if (!r || source?.tabId !== r.tabId) return;
    if (r.revoked) {
      r.attached = false;
      if (r.phase === 'uncertain' || r.phase === 'stopping') finishStopped(r);
      return;
    }
    stop(r, `debugger-${isText(reason) ? reason : 'detached'}`, { detached: true });
  });
  listen(api.tabs?.onUpdated, (tabId, changeInfo, tab) => {
    const r = record;
    if (!r || tabId !== r.tabId || r.phase === 'stopped' || r.phase === 'uncertain') return;
    let moved = changeInfo?.status === 'loading' || (isObject(changeInfo) && 'url' in changeInfo);
    if (!moved) {
      try {
        moved = checkTab(tab).url !== r.url;
      } catch {
        moved = true;
      }
    }
    if (moved) stop(r, 'tab-navigated');
  });
  const tabGone = (tabId, reason) => {
    const r = record;
    if (!r || tabId !== r.tabId || r.phase === 'stopped') return;
    r.tabGone = true;
    if (!r.revoked) {
      r.revoked = true;
      r.reason = reason;
    }
    r.phase = 'stopping';
    finishStopped(r);
  };
  listen(api.tabs?.onRemoved, (tabId) => tabGone(tabId, 'tab-closed'));
  listen(api.tabs?.onReplaced, (_addedTabId, removedTabId) => tabGone(removedTabId, 'tab-replaced'));
  if (port) {
    listen(port.onMessage, (message) => { handlePortMessage(message); });
    listen(port.onDisconnect, () => hostDisconnected());
  }

  const ready = recover();

  return {
    ready,
    getState,
    dispose() {
      for (const remove of removers.splice(0)) remove();
    },
  };
}

// Only the worker's own main script starts the controller; a test entry imports this module and
// starts it with a port of its own.
if (typeof ServiceWorkerGlobalScope !== 'undefined' && globalThis instanceof ServiceWorkerGlobalScope &&
    globalThis.location?.href === import.meta.url) {
  startBackground(globalThis.chrome);
}
