// Start-up: the shell classes, the page-wide drop guard, the audio unlock, then the root view (or the Slack page)
// inside the design system's theme.
import { createRoot } from 'react-dom/client';
import { StrictMode } from 'react';
import { App } from './ui/App';
import { ErrorBoundary } from './ui/ErrorBoundary';
import { desktopNotMobile, inDesktop } from './desktop/ipc';
import { AppTheme } from './ui/kit/AppTheme';
import { deferred } from './ui/kit/deferred';
import { setAppearance } from './ui/kit/appearance';
import { followTheme } from './shell/theme';
import { installAudioUnlock } from './voice/player';
// Radix Themes in parts: its tokens with only the colours the app uses, components and utilities.
import '@radix-ui/themes/tokens/base.css';
import '@radix-ui/themes/tokens/colors/gray.css';
import '@radix-ui/themes/tokens/colors/slate.css';
import '@radix-ui/themes/tokens/colors/violet.css';
import '@radix-ui/themes/tokens/colors/red.css';
import '@radix-ui/themes/tokens/colors/green.css';
import '@radix-ui/themes/tokens/colors/amber.css';
import '@radix-ui/themes/tokens/colors/blue.css';
import '@radix-ui/themes/components.css';
import '@radix-ui/themes/utilities.css';
import '@fontsource-variable/inter';
import '@fontsource-variable/jetbrains-mono';
import './ui/kit/tokens.css';
import './ui/kit/forms.css';
import './ui/styles.css';

const root = document.documentElement;
root.classList.add(inDesktop() ? 'desktop-shell' : 'browser-shell');
if (desktopNotMobile()) root.classList.add('desktop-not-mobile');
if (/Mac/.test(navigator.platform)) root.classList.add('macos');
for (const type of ['dragover', 'drop']) window.addEventListener(type, (e) => e.preventDefault());
// Read-aloud may start playback later, outside any gesture: the first gesture of the page unlocks it.
installAudioUnlock();

// The stored Theme preference (and its changes here and in other windows) drives the appearance.
followTheme(setAppearance);

// The Slack page is its own chunk: only the browser's return from Slack asks for it.
const SlackConnected = deferred(() => import('./ui/Slack'), 'SlackConnected');

const container = document.getElementById('root')!;
if (location.pathname === '/integrations/slack-connected') {
  createRoot(container).render(<AppTheme><SlackConnected query={new URLSearchParams(location.search)} /></AppTheme>);
} else {
  createRoot(container).render(
    <StrictMode>
      <AppTheme>
        <ErrorBoundary>
          <App />
        </ErrorBoundary>
      </AppTheme>
    </StrictMode>,
  );
}
