// Bare relay worker: each port message straight to chrome.debugger.sendCommand, each event straight back.
chrome.runtime.onConnect.addListener((port) => {
  let tabId = null;
  port.onMessage.addListener(async (message) => {
    if (message.type === 'attach') {
      tabId = message.tabId;
      await chrome.debugger.attach({ tabId }, '1.3');
      port.postMessage({ type: 'attached' });
      return;
    }
    try {
      const result = await chrome.debugger.sendCommand({ tabId }, message.method, message.params);
      port.postMessage({ type: 'result', id: message.id, result });
    } catch (error) {
      port.postMessage({ type: 'result', id: message.id, error: error.message });
    }
  });
  chrome.debugger.onEvent.addListener((source, method, params) => {
    if (source.tabId === tabId) port.postMessage({ type: 'event', method, params });
  });
});
