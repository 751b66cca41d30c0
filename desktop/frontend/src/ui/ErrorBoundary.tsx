// The app-wide error boundary.
import { Component, type ReactNode } from 'react';

export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error('[quellan] render failed:', error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="splash">
        <h1>Something went wrong</h1>
        <p>The app hit an unexpected problem. Reload to continue.</p>
        <button onClick={() => location.reload()}>Reload</button>
      </div>
    );
  }
}
