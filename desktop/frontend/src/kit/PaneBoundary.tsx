// A pane's error boundary: a part of the screen that fails to render shows this notice instead,
// and the rest of the app stays usable. A new key (the selected agent, view, session or room)
// clears it, as does "Try again".
import { Component, type ReactNode } from 'react';
import { Button, Callout, Flex } from '@radix-ui/themes';
import { RefreshCw, TriangleAlert } from 'lucide-react';

export const PANE_FAILED = 'This part of the app hit a problem.';

interface Props {
  /** Names the pane in the page (its `data-pane-boundary`). */
  name: string;
  resetKey?: string;
  children: ReactNode;
}

export class PaneBoundary extends Component<Props, { failed: boolean; key: string | undefined }> {
  state = { failed: false, key: this.props.resetKey };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: Props, state: { failed: boolean; key: string | undefined }) {
    return props.resetKey !== state.key ? { failed: false, key: props.resetKey } : null;
  }

  componentDidCatch(error: unknown) {
    console.error(`[quellan] ${this.props.name} failed to render:`, error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <Callout.Root color="red" role="alert" data-pane-boundary={this.props.name} m="3">
        <Callout.Icon><TriangleAlert size={16} /></Callout.Icon>
        <Callout.Text>{PANE_FAILED}</Callout.Text>
        <Flex gap="2" mt="2">
          <Button size="1" variant="soft" onClick={() => this.setState({ failed: false })}>Try again</Button>
          <Button size="1" variant="ghost" onClick={() => location.reload()}><RefreshCw size={14} />Reload</Button>
        </Flex>
      </Callout.Root>
    );
  }
}
