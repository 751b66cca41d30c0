// The design system's root: Radix Themes with the app's token set, following the appearance.
import { useEffect, type ReactNode } from 'react';
import { Theme } from '@radix-ui/themes';
import { useAppearance } from './appearance';

export function AppTheme({ children }: { children: ReactNode }) {
  const { resolved } = useAppearance();
  // The page behind the theme root (overscroll, native scrollbars, form controls) follows it too.
  useEffect(() => {
    document.documentElement.dataset.appearance = resolved;
    document.documentElement.style.colorScheme = resolved;
  }, [resolved]);
  return (
    <Theme appearance={resolved} accentColor="violet" grayColor="slate" radius="medium" scaling="100%" panelBackground="solid" className="app-theme">
      {children}
    </Theme>
  );
}
