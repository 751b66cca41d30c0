// Test-only host page: a runtime port to the worker, driven by the test through globals.
const port = chrome.runtime.connect({ name: 'selected-tab-host' });
window.received = [];
port.onMessage.addListener((message) => window.received.push(message));
window.post = (message) => port.postMessage(message);
