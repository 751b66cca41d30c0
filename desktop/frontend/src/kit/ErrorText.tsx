// A failure line: plain words, with the raw text behind "Details" when it was technical.
import type { ReactNode } from 'react';
import { Details } from './states';
import { plainError } from './plain_error';

export function ErrorText({ text, role, children, ...rest }: { text: ReactNode; role?: 'alert' | 'status'; children?: ReactNode } & Record<`data-${string}`, string | undefined>) {
  const shown = typeof text === 'string' ? plainError(text) : { title: text, detail: null };
  return (
    <div className="error error-text" role={role} {...rest}>
      <span>{shown.title}</span>{children}
      {shown.detail && <Details>{shown.detail}</Details>}
    </div>
  );
}
