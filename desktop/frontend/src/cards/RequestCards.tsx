// Permission and form requests as cards: "Approval needed" with one button per option, and the
// agent's form with typed inputs, "Omit" for optional values, and Accept, Decline and Cancel.
import { ErrorText } from '../kit/ErrorText';
import { Field } from '../kit/Form';
import { useState, type ReactNode } from 'react';
import { Button, Checkbox, Flex, Select, Text, TextField } from '@radix-ui/themes';
import { Check, MessageSquareText, ShieldQuestion } from 'lucide-react';
import type { Approval, Elicitation } from '../conversation/controller';
import { fieldChoices, formDefaults } from '../conversation/form_schema';
import { CardFrame } from './CardFrame';

export function PermissionCard({ approval }: { approval: Approval }) {
  const primary = approval.options.find((o) => o.kind?.startsWith('allow'));
  return (
    <CardFrame as="div" className="approval" role="group" aria-label={approval.title}
      icon={<ShieldQuestion size={14} aria-hidden="true" />} kicker="Approval needed" title={approval.title}
      actions={<>
        {approval.options.map((o) => (
          <Button key={o.optionId} variant={o === primary ? 'solid' : 'soft'} color={o === primary ? undefined : 'gray'}
            onClick={() => approval.respond(o.optionId)}>{o === primary && <Check size={15} aria-hidden="true" />}{o.name}</Button>
        ))}
        <Button variant="outline" color="gray" onClick={() => approval.respond(null)}>Cancel</Button>
      </>} />
  );
}

type Props = Record<string, Record<string, unknown>>;

// Select items need non-empty values of their own: an agent's choice may be any string, "" included.
const NONE = 'none';
const itemValue = (i: number) => `c${i}`;

/** A kit Select whose first item ("Choose…") stands for no value. */
function ChoiceSelect({ label, choices, value, onChange }: {
  label: string; choices: Array<{ value: string; title: string }>; value: string | undefined; onChange(value: string | undefined): void;
}) {
  const at = value === undefined ? -1 : choices.findIndex((c) => c.value === value);
  return (
    <Select.Root value={at < 0 ? NONE : itemValue(at)} onValueChange={(v) => onChange(v === NONE ? undefined : choices[Number(v.slice(1))]?.value)}>
      <Select.Trigger aria-label={label} className="conv-select" />
      <Select.Content position="popper">
        <Select.Item value={NONE}>Choose…</Select.Item>
        {choices.map((c, i) => <Select.Item key={i} value={itemValue(i)}>{c.title}</Select.Item>)}
      </Select.Content>
    </Select.Root>
  );
}

export function FormCard({ form, agentName }: { form: Elicitation; agentName: string }) {
  const [values, setValues] = useState<Record<string, unknown>>(() => formDefaults(form.schema));
  const properties = ((form.schema as { properties?: Props } | null)?.properties ?? {}) as Props;
  const set = (key: string, value: unknown) => setValues((v) => {
    const next = { ...v };
    if (value === undefined) delete next[key];
    else next[key] = value;
    return next;
  });
  return (
    <form className="elicitation" aria-label={form.message || 'Form'} onSubmit={(ev) => {
      ev.preventDefault();
      form.respond('accept', values);
    }}>
      <CardFrame as="div" icon={<MessageSquareText size={14} aria-hidden="true" />} kicker={`${agentName} asks`} title={form.message}
        actions={<>
          <Button type="submit" variant="solid"><Check size={15} aria-hidden="true" />Accept</Button>
          <Button type="button" variant="soft" color="gray" onClick={() => form.respond('decline')}>Decline</Button>
          <Button type="button" variant="outline" color="gray" onClick={() => form.respond('cancel')}>Cancel</Button>
        </>}>
        {form.fields.length > 0 && (
          <div className="conv-form-fields">
            {form.fields.map((f) => {
              const p = properties[f.key] ?? {};
              const choices = f.type === 'array' ? fieldChoices((p.items ?? {}) as Record<string, unknown>) : fieldChoices(p);
              const value = values[f.key];
              const label = `${f.title}${f.required ? ' *' : ''}`;
              const hint = typeof p.description === 'string' ? p.description : undefined;
              const omit = !f.required && value !== undefined
                ? <Button type="button" variant="ghost" color="gray" onClick={() => set(f.key, undefined)}>Omit</Button> : null;
              if (f.type === 'array') {
                const picked = Array.isArray(value) ? (value as string[]) : [];
                return (
                  <fieldset key={f.key} className="kit-fieldset" aria-label={label}>
                    <Text as="div" size="2" weight="medium" aria-hidden="true">{label}</Text>
                    {hint && <Text as="p" size="1" color="gray">{hint}</Text>}
                    {(choices ?? []).map((c) => (
                      <Text as="label" size="2" key={c.value} className="conv-check">
                        <Checkbox checked={picked.includes(c.value)}
                          onCheckedChange={(on) => set(f.key, on === true ? [...picked, c.value] : picked.filter((x) => x !== c.value))} />
                        {c.title}
                      </Text>
                    ))}
                    <Flex gap="2" wrap="wrap">
                      <Button type="button" size="1" variant="soft" color="gray" onClick={() => set(f.key, [])}>Select none</Button>
                      {omit}
                    </Flex>
                  </fieldset>
                );
              }
              let input: ReactNode;
              if (f.type === 'boolean') {
                input = (
                  <ChoiceSelect label={label} choices={[{ value: 'yes', title: 'Yes' }, { value: 'no', title: 'No' }]}
                    value={value === true ? 'yes' : value === false ? 'no' : undefined} onChange={(v) => set(f.key, v === undefined ? undefined : v === 'yes')} />
                );
              } else if (choices) {
                input = <ChoiceSelect label={label} choices={choices} value={typeof value === 'string' ? value : undefined} onChange={(v) => set(f.key, v)} />;
              } else {
                const numeric = f.type === 'number' || f.type === 'integer';
                input = (
                  <TextField.Root aria-label={label} type={numeric ? 'number' : 'text'} step={f.type === 'integer' ? 1 : undefined}
                    value={value === undefined ? '' : String(value)}
                    onChange={(ev) => {
                      const raw = ev.target.value;
                      if (raw === '') return set(f.key, undefined);
                      set(f.key, numeric ? Number(raw) : raw);
                    }} />
                );
              }
              return (
                <Field key={f.key} label={label} hint={hint}>
                  <span className="conv-form-control">{input}{omit}</span>
                </Field>
              );
            })}
          </div>
        )}
        {form.error && <ErrorText role="alert" text={form.error} />}
      </CardFrame>
    </form>
  );
}
