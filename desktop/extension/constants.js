// Constants shared by the service worker and the popup.

export const ACTIVE_TAB_QUERY = Object.freeze({ active: true, lastFocusedWindow: true });

export const MESSAGE_TYPES = Object.freeze({
  GET_STATE: 'quellan.selectedTab.getState',
  STOP: 'quellan.selectedTab.stop',
  TOGGLE_REQUESTS: 'quellan.selectedTab.toggleRequests',
});

export const DEBUGGER_PROTOCOL_VERSION = '1.3';

// Session storage holds the recovery record; local storage holds the requests switch.
export const SESSION_RECORD_KEY = 'quellan.selectedTab.active';
export const REQUESTS_ENABLED_KEY = 'quellan.selectedTab.requestsEnabled';

// Page-scoped commands an agent may send; anything else (Browser.*, Target.*, navigation) is refused.
export const ALLOWED_COMMANDS = new Set([
  'DOM.describeNode',
  'DOM.disable',
  'DOM.enable',
  'DOM.getAttributes',
  'DOM.getDocument',
  'DOM.getOuterHTML',
  'DOM.pushNodeByPathToFrontend',
  'DOM.pushNodesByBackendIdsToFrontend',
  'DOM.querySelector',
  'DOM.querySelectorAll',
  'DOM.requestNode',
  'DOM.resolveNode',
  'Input.dispatchKeyEvent',
  'Input.dispatchMouseEvent',
  'Input.insertText',
  'Page.captureScreenshot',
  'Page.disable',
  'Page.enable',
  'Page.getFrameTree',
  'Page.getNavigationHistory',
  'Runtime.callFunctionOn',
  'Runtime.disable',
  'Runtime.enable',
  'Runtime.evaluate',
  'Runtime.getProperties',
  'Runtime.releaseObject',
  'Runtime.releaseObjectGroup',
]);

export const FORWARDED_EVENTS = new Set([
  'DOM.attributeModified',
  'DOM.characterDataModified',
  'DOM.childNodeInserted',
  'DOM.childNodeRemoved',
  'DOM.documentUpdated',
  'Page.domContentEventFired',
  'Page.frameNavigated',
  'Page.loadEventFired',
  'Runtime.consoleAPICalled',
  'Runtime.exceptionThrown',
  'Runtime.executionContextCreated',
  'Runtime.executionContextDestroyed',
  'Runtime.executionContextsCleared',
]);
