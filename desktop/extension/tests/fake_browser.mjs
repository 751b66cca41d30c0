// A hand-written fake of the browser extension API the controller uses: tabs, the debugger and its
// events, session and local storage, runtime messages, and a host port. Any call can be made to
// fail or wait through `override`.

export class FakeEvent {
  constructor() {
    this.listeners = [];
  }
  addListener(listener) {
    this.listeners.push(listener);
  }
  removeListener(listener) {
    this.listeners = this.listeners.filter((l) => l !== listener);
  }
  emit(...args) {
    return this.listeners.map((listener) => listener(...args));
  }
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every pending promise chain run to its end.
export async function flush() {
  for (let i = 0; i < 30; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

export function createFakeBrowser({ tabs = [], local = {}, session = {} } = {}) {
  const calls = [];
  const overrides = new Map();
  const attached = new Set();
  const tabList = tabs.map((tab) => ({ ...tab }));
  const stores = { local: { ...local }, session: { ...session } };

  const call = (name, args, impl) => {
    calls.push({ name, args });
    const override = overrides.get(name);
    return Promise.resolve().then(() => (override ? override(...args) : impl(...args)));
  };
  const findTab = (tabId) => {
    const tab = tabList.find((t) => t.id === tabId);
    if (!tab) throw new Error(`No tab with id: ${tabId}.`);
    return tab;
  };
  const publicTab = (tab) => {
    const { targetId, ...rest } = tab;
    return { ...rest };
  };

  const area = (name) => ({
    get: (key) => call(`storage.${name}.get`, [key], () => (key in stores[name] ? { [key]: structuredClone(stores[name][key]) } : {})),
    set: (items) => call(`storage.${name}.set`, [items], () => { Object.assign(stores[name], structuredClone(items)); }),
    remove: (key) => call(`storage.${name}.remove`, [key], () => { delete stores[name][key]; }),
  });

  const commandResult = (tab, method, params) => {
    if (method === 'Target.getTargetInfo') {
      return { targetInfo: { targetId: tab.targetId, type: 'page', url: tab.url, attached: true } };
    }
    if (method === 'Runtime.evaluate' && params?.expression === '1+1') {
      return { result: { type: 'number', value: 2, description: '2' } };
    }
    return undefined;
  };

  const api = {
    runtime: {
      onMessage: new FakeEvent(),
      // Delivers like Chrome: a listener answers through sendResponse and keeps the channel open by
      // returning true; with no such listener the sender gets undefined.
      sendMessage(message) {
        return new Promise((resolve) => {
          let open = false;
          for (const listener of api.runtime.onMessage.listeners) {
            if (listener(message, { id: 'self' }, resolve) === true) open = true;
          }
          if (!open) resolve(undefined);
        });
      },
    },
    tabs: {
      query: (query) => call('tabs.query', [query], () => tabList.filter((t) => t.active).map(publicTab)),
      get: (tabId) => call('tabs.get', [tabId], () => publicTab(findTab(tabId))),
      onUpdated: new FakeEvent(),
      onRemoved: new FakeEvent(),
      onReplaced: new FakeEvent(),
    },
    debugger: {
      attach: (target, version) => call('debugger.attach', [target, version], () => {
        findTab(target.tabId);
        if (attached.has(target.tabId)) throw new Error('Another debugger is already attached to the tab.');
        attached.add(target.tabId);
      }),
      detach: (target) => call('debugger.detach', [target], () => {
        if (!attached.has(target.tabId)) throw new Error(`Debugger is not attached to the tab with id: ${target.tabId}.`);
        attached.delete(target.tabId);
      }),
      sendCommand: (target, method, params) => call('debugger.sendCommand', [target, method, params], () => {
        if (!attached.has(target.tabId)) throw new Error(`Debugger is not attached to the tab with id: ${target.tabId}.`);
        return commandResult(findTab(target.tabId), method, params);
      }),
      getTargets: () => call('debugger.getTargets', [], () => tabList.map((t) => ({
        id: t.targetId, tabId: t.id, type: 'page', url: t.url, attached: attached.has(t.id),
      }))),
      onEvent: new FakeEvent(),
      onDetach: new FakeEvent(),
    },
    storage: { local: area('local'), session: area('session') },
  };

  return {
    api,
    calls,
    attached,
    stores,
    tabs: tabList,
    override(name, impl) {
      overrides.set(name, impl);
    },
    restore(name) {
      overrides.delete(name);
    },
    called(name) {
      return calls.filter((c) => c.name === name);
    },
  };
}

// A host port shaped like chrome.runtime.Port; `broken` makes postMessage throw.
export function createPort() {
  const port = {
    sent: [],
    broken: false,
    failedPosts: 0,
    postMessage(message) {
      if (port.broken) {
        port.failedPosts += 1;
        throw new Error('Attempting to use a disconnected port object');
      }
      port.sent.push(structuredClone(message));
    },
    onMessage: new FakeEvent(),
    onDisconnect: new FakeEvent(),
  };
  return port;
}
