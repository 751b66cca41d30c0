// Benchmark host page: a port to the worker plus timing loops run inside the page.
const port = chrome.runtime.connect({ name: 'bench' });
const waiters = new Map();
let onEvent = null;
window.received = [];
port.onMessage.addListener((m) => {
  const id = m.type === 'result' ? m.id : m.type === 'selected-tab/commandResult' ? m.commandId : undefined;
  if (id !== undefined && waiters.has(id)) {
    waiters.get(id)(m);
    waiters.delete(id);
    return;
  }
  if ((m.type === 'event' || m.type === 'selected-tab/event') && onEvent) {
    onEvent(m);
    return;
  }
  window.received.push(m);
});
window.post = (m) => port.postMessage(m);
// Sequential round trips; `template` is a relay message or a controller command message.
window.roundTrips = async (count, template, controller) => {
  const times = [];
  for (let i = 1; i <= count; i += 1) {
    const message = controller ? { ...template, command: { ...template.command, id: i } } : { ...template, id: i };
    const start = performance.now();
    await new Promise((resolve) => { waiters.set(i, resolve); port.postMessage(message); });
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
};
window.expectEvents = (count) => new Promise((resolve) => {
  let seen = 0;
  let first = 0;
  onEvent = (m) => {
    const method = m.method ?? m.event?.method;
    if (method !== 'DOM.childNodeInserted') return;
    if (seen === 0) first = performance.now();
    seen += 1;
    if (seen === count) { onEvent = null; resolve({ seen, ms: performance.now() - first }); }
  };
});
