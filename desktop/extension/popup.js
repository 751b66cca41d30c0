// The action popup: shows the worker's state and the active tab, and holds the requests switch.
// Everything from the page, the agent or the host is written as text, never as markup.
import { ACTIVE_TAB_QUERY, MESSAGE_TYPES } from './constants.js';

const PHASE_LINES = {
  pending: 'Preparing approved access',
  active: 'Selected tab access active',
  stopping: 'Stopping access',
  uncertain: 'Stop outcome uncertain',
};

const $ = (id) => document.getElementById(id);
let refreshSerial = 0;
let currentState = null;
let toggling = false;

function isHttpUrl(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

function showError(message) {
  const error = $('error');
  error.textContent = message ?? '';
  error.hidden = !message;
}

function renderHost(host) {
  const connected = host?.available === true;
  $('host-status').textContent = connected ? 'Host transport connected' : 'Host transport unavailable';
  $('host-dot').classList.toggle('connected', connected);
}

function renderTab(tab) {
  if (tab && isHttpUrl(tab.url)) {
    $('tab-title').textContent = tab.title || tab.url;
    $('tab-url').textContent = tab.url;
  } else {
    $('tab-title').textContent = 'No active HTTP(S) tab';
    $('tab-url').textContent = '';
  }
}

function renderRecord(record) {
  const banner = $('banner');
  const phaseLine = record ? PHASE_LINES[record.phase] : undefined;
  if (!phaseLine) {
    banner.hidden = true;
    return;
  }
  banner.hidden = false;
  $('banner-phase').textContent = phaseLine;
  $('banner-agent').textContent = `${record.agent?.name ?? ''} · ${record.agent?.id ?? ''}`;
  $('banner-resource').textContent = record.url ?? '';
  $('banner-target').textContent = `Tab ${record.tabId} · ${record.targetId ?? 'no target assigned'}`;
  const bannerError = $('banner-error');
  bannerError.textContent = record.error?.message ?? '';
  bannerError.hidden = !record.error?.message;
  $('stop').disabled = record.phase === 'stopping' || record.phase === 'uncertain';
}

function renderState(state) {
  currentState = state ?? null;
  renderHost(state?.host);
  const enabled = state?.requests?.enabled === true;
  const toggle = $('toggle');
  toggle.textContent = enabled ? 'Disable requests' : 'Enable requests';
  toggle.setAttribute('aria-pressed', String(enabled));
  toggle.disabled = toggling;
  renderRecord(state?.record ?? null);
}

// Renders a worker answer as is; a failed answer still carries the worker's state.
function renderAnswer(answer, fallbackMessage) {
  if (answer?.state) renderState(answer.state);
  if (answer?.ok === true) {
    showError(null);
    return;
  }
  showError(answer?.error?.message || fallbackMessage);
}

async function refresh() {
  const serial = ++refreshSerial;
  const [stateResult, tabResult] = await Promise.allSettled([
    chrome.runtime.sendMessage({ type: MESSAGE_TYPES.GET_STATE }),
    chrome.tabs.query({ ...ACTIVE_TAB_QUERY }),
  ]);
  if (serial !== refreshSerial) return;
  renderTab(tabResult.status === 'fulfilled' ? tabResult.value?.[0] : null);
  const answer = stateResult.status === 'fulfilled' ? stateResult.value : null;
  if (answer?.ok === true && answer.state) {
    renderState(answer.state);
    showError(null);
    return;
  }
  $('banner').hidden = true;
  renderHost(null);
  showError(answer?.error?.message || 'Unable to read extension state.');
}

$('toggle').addEventListener('click', async () => {
  toggling = true;
  $('toggle').disabled = true;
  let answer = null;
  try {
    answer = await chrome.runtime.sendMessage({ type: MESSAGE_TYPES.TOGGLE_REQUESTS });
  } catch {
    answer = null;
  }
  toggling = false;
  $('toggle').disabled = false;
  renderAnswer(answer, 'Could not change request availability.');
});

$('stop').addEventListener('click', async () => {
  const requestId = currentState?.record?.requestId;
  $('stop').disabled = true;
  let answer = null;
  try {
    answer = await chrome.runtime.sendMessage({ type: MESSAGE_TYPES.STOP, requestId });
  } catch {
    answer = null;
  }
  renderAnswer(answer, 'Stop failed.');
  if (!answer?.state) $('stop').disabled = false;
});

refresh();
