// Pieces the secondary screens share: a field with its label above it, a row that opens a screen,
// a titled section card and a file picker drawn as a button. Their look is in forms.css, which
// main.tsx loads with the app.
import type React from 'react';
import type { ReactNode } from 'react';
import { Box, Button, Card, Flex, Heading, Text } from '@radix-ui/themes';
import { ChevronRight, Upload } from 'lucide-react';

/** A field: the label above the control, a hint below it (outside the label, so the control's name stays short). */
export function Field({ label, hint, children, className }: { label: ReactNode; hint?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <Flex direction="column" gap="1" className={`kit-field${className ? ` ${className}` : ''}`} minWidth="0">
      <label className="kit-field-label">
        <Text as="span" size="2" weight="medium">{label}</Text>
        {children}
      </label>
      {hint && <Text as="p" size="1" color="gray" className="kit-field-hint">{hint}</Text>}
    </Flex>
  );
}

/** A row that opens another screen or dialog: its title, a line under it and a chevron. */
export function OpenRow({ title, hint, onClick, disabled, ...rest }: {
  title: ReactNode; hint?: ReactNode; onClick: () => void; disabled?: boolean;
} & Record<`data-${string}`, string | undefined> & { 'aria-expanded'?: boolean }) {
  return (
    <Card asChild size="1" className="kit-open-row">
      <button type="button" onClick={onClick} disabled={disabled} {...rest}>
        <Flex align="center" gap="3" width="100%">
          <Box flexGrow="1" minWidth="0">
            <Text as="span" size="2" weight="medium" className="kit-open-title">{title}</Text>
            {hint && <>{' '}<Text as="span" size="1" color="gray" className="kit-open-hint">{hint}</Text></>}
          </Box>
          <ChevronRight size={16} aria-hidden="true" className="kit-open-chevron" />
        </Flex>
      </button>
    </Card>
  );
}

/** A titled block of a screen, as a card. */
export function SectionCard({ title, titleId, actions, children, className, ...rest }: {
  title?: ReactNode; titleId?: string; actions?: ReactNode; children: ReactNode; className?: string;
} & Record<`data-${string}`, string | undefined> & { 'aria-label'?: string }) {
  return (
    <Card asChild size="2" className={`kit-section${className ? ` ${className}` : ''}`}>
      <section {...rest} aria-labelledby={rest['aria-label'] ? undefined : titleId}>
        {(title || actions) && (
          <Flex align="center" justify="between" gap="2" wrap="wrap" mb="2">
            {title && <Heading as="h4" size="2" id={titleId}>{title}</Heading>}
            {actions && <Flex gap="2" wrap="wrap">{actions}</Flex>}
          </Flex>
        )}
        {children}
      </section>
    </Card>
  );
}

/** A file picker drawn as a button: the native input stays (named by `label`), out of sight. */
export function FilePick({ label, disabled, variant = 'soft', onChange, ...rest }: {
  label: string; disabled?: boolean; variant?: 'soft' | 'solid' | 'outline';
  onChange: (ev: React.ChangeEvent<HTMLInputElement>) => void;
} & Omit<React.InputHTMLAttributes<HTMLInputElement>, 'onChange' | 'type'>) {
  return (
    <Button asChild variant={variant} color="gray">
      <label className="kit-file-pick" data-disabled={disabled || undefined}>
        <Upload size={15} aria-hidden="true" />{label}
        <input type="file" className="visually-hidden" aria-label={label} disabled={disabled} onChange={onChange} {...rest} />
      </label>
    </Button>
  );
}
