// The app-wide error boundary.
import { Component, type ReactNode } from 'react';
import { Button, Flex, Heading, Text } from '@radix-ui/themes';
import { RotateCw } from 'lucide-react';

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
      <Flex className="splash" direction="column" align="center" justify="center" gap="3" p="5">
        <Heading as="h1" size="6">Something went wrong</Heading>
        <Text as="p" size="3" color="gray">The app hit an unexpected problem. Reload to continue.</Text>
        <Button size="3" onClick={() => location.reload()}><RotateCw size={16} aria-hidden="true" />Reload</Button>
      </Flex>
    );
  }
}
