// Test-only worker entry: starts the controller with the port a test host page opens.
import { startBackground } from './background.js';

chrome.runtime.onConnect.addListener((port) => {
  startBackground(chrome, { port, enabled: true });
});
