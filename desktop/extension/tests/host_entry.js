// Test-only worker entry: starts the controller with the port a test host page opens, or, when a
// restarted worker is asked to, with no port at all as the shipped worker starts.
import { startBackground } from './background.js';

let controller = null;

chrome.runtime.onConnect.addListener((port) => {
  controller ??= startBackground(chrome, { port, enabled: true });
});

chrome.runtime.onMessage.addListener((message, _sender, respond) => {
  if (message?.type !== 'test.startWithoutPort') return undefined;
  controller ??= startBackground(chrome);
  controller.ready.then(() => respond(controller.getState()));
  return true;
});
