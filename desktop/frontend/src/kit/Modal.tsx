// A modal dialog on the kit: named by `label`, closed by Escape, a click outside or its own
// buttons (unless `canClose` is false while it works), focus kept inside and given back after.
import { useState, type ReactNode, type Ref } from 'react';
import { Dialog, VisuallyHidden } from '@radix-ui/themes';

// The kit gives focus back only to a dialog trigger of its own; these dialogs open from plain
// buttons, so the element focused when one opened takes focus back when it closes (unless focus
// already went somewhere on purpose).
function giveFocusBack(opener: Element | null) {
  return (event: Event) => {
    event.preventDefault();
    const lost = !document.activeElement || document.activeElement === document.body;
    if (lost && opener instanceof HTMLElement && opener.isConnected) opener.focus();
  };
}

export function Modal({ label, onClose, canClose = true, children, width = '560px', testId, className, contentRef }: {
  label: string; onClose: () => void; canClose?: boolean; children: ReactNode; width?: string; testId?: string; className?: string;
  contentRef?: Ref<HTMLDivElement>;
}) {
  const [onCloseAutoFocus] = useState(() => giveFocusBack(document.activeElement));
  return (
    <Dialog.Root open onOpenChange={(open) => { if (!open && canClose) onClose(); }}>
      <Dialog.Content aria-label={label} aria-describedby={undefined} maxWidth={width} data-testid={testId} ref={contentRef}
        onCloseAutoFocus={onCloseAutoFocus}
        className={`modal-panel${className ? ` ${className}` : ''}`}>
        <VisuallyHidden><Dialog.Title>{label}</Dialog.Title></VisuallyHidden>
        {children}
      </Dialog.Content>
    </Dialog.Root>
  );
}
