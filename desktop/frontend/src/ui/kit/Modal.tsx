// A modal dialog on the kit: named by `label`, closed by Escape, a click outside or its own
// buttons (unless `canClose` is false while it works), focus kept inside and given back after.
import type { ReactNode, Ref } from 'react';
import { Dialog, VisuallyHidden } from '@radix-ui/themes';

export function Modal({ label, onClose, canClose = true, children, width = '560px', testId, className, contentRef }: {
  label: string; onClose: () => void; canClose?: boolean; children: ReactNode; width?: string; testId?: string; className?: string;
  contentRef?: Ref<HTMLDivElement>;
}) {
  return (
    <Dialog.Root open onOpenChange={(open) => { if (!open && canClose) onClose(); }}>
      <Dialog.Content aria-label={label} aria-describedby={undefined} maxWidth={width} data-testid={testId} ref={contentRef}
        className={`modal-panel${className ? ` ${className}` : ''}`}>
        <VisuallyHidden><Dialog.Title>{label}</Dialog.Title></VisuallyHidden>
        {children}
      </Dialog.Content>
    </Dialog.Root>
  );
}
