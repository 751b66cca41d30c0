// Start-up: the shell classes, the page-wide drop guard, then the root view (or the Slack page).
import { createRoot } from 'react-dom/client';
import { StrictMode } from 'react';
import { App } from './ui/App';
import { SlackConnected } from './ui/Slack';
import { ErrorBoundary } from './ui/ErrorBoundary';
import { desktopNotMobile, inDesktop } from './desktop/ipc';
import './ui/styles.css';

const root = document.documentElement;
root.classList.add(inDesktop() ? 'desktop-shell' : 'browser-shell');
if (desktopNotMobile()) root.classList.add('desktop-not-mobile');
if (/Mac/.test(navigator.platform)) root.classList.add('macos');
for (const type of ['dragover', 'drop']) window.addEventListener(type, (e) => e.preventDefault());

const container = document.getElementById('root')!;
if (location.pathname === '/integrations/slack-connected') {
  createRoot(container).render(<SlackConnected query={new URLSearchParams(location.search)} />);
} else {
  createRoot(container).render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  );
}
