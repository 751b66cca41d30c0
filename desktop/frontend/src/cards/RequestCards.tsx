// Permission and form requests as cards: "Approval needed" with one button per option, and the
// agent's form with typed inputs, "Omit" for optional values, and Accept, Decline and Cancel.
import { ErrorText } from '../ui/kit/ErrorText';
import { useState } from 'react';
import type { Approval, Elicitation } from '../conversation/controller';
import { fieldChoices, formDefaults } from './form_schema';

export function PermissionCard({ approval }: { approval: Approval }) {
  const primary = approval.options.find((o) => o.kind?.startsWith('allow'));
  return (
    <div className="approval card" role="group" aria-label={approval.title}>
      <p className="card-kicker">Approval needed</p>
      <strong>{approval.title}</strong>
      <div className="card-actions">
        {approval.options.map((o) => (
          <button key={o.optionId} className={o === primary ? 'primary' : ''} onClick={() => approval.respond(o.optionId)}>{o.name}</button>
        ))}
        <button onClick={() => approval.respond(null)}>Cancel</button>
      </div>
    </div>
  );
}

type Props = Record<string, Record<string, unknown>>;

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
    <form className="elicitation card" aria-label={form.message || 'Form'} onSubmit={(ev) => {
      ev.preventDefault();
      form.respond('accept', values);
    }}>
      <p className="card-kicker">{agentName} asks</p>
      <p>{form.message}</p>
      {form.fields.map((f) => {
        const p = properties[f.key] ?? {};
        const choices = f.type === 'array' ? fieldChoices((p.items ?? {}) as Record<string, unknown>) : fieldChoices(p);
        const value = values[f.key];
        const label = `${f.title}${f.required ? ' *' : ''}`;
        let input;
        if (f.type === 'array') {
          const picked = Array.isArray(value) ? (value as string[]) : [];
          input = (
            <fieldset aria-label={label}>
              {(choices ?? []).map((c) => (
                <label key={c.value}>
                  <input type="checkbox" checked={picked.includes(c.value)}
                    onChange={(ev) => set(f.key, ev.target.checked ? [...picked, c.value] : picked.filter((x) => x !== c.value))} />
                  {c.title}
                </label>
              ))}
              <button type="button" onClick={() => set(f.key, [])}>Select none</button>
            </fieldset>
          );
        } else if (f.type === 'boolean') {
          input = (
            <select aria-label={label} value={value === true ? 'yes' : value === false ? 'no' : ''}
              onChange={(ev) => set(f.key, ev.target.value === '' ? undefined : ev.target.value === 'yes')}>
              <option value="">Choose…</option><option value="yes">Yes</option><option value="no">No</option>
            </select>
          );
        } else if (choices) {
          input = (
            <select aria-label={label} value={typeof value === 'string' ? value : ''} onChange={(ev) => set(f.key, ev.target.value || undefined)}>
              <option value="">Choose…</option>
              {choices.map((c) => <option key={c.value} value={c.value}>{c.title}</option>)}
            </select>
          );
        } else {
          const numeric = f.type === 'number' || f.type === 'integer';
          input = (
            <input aria-label={label} type={numeric ? 'number' : 'text'} step={f.type === 'integer' ? 1 : undefined}
              value={value === undefined ? '' : String(value)}
              onChange={(ev) => {
                const raw = ev.target.value;
                if (raw === '') return set(f.key, undefined);
                set(f.key, numeric ? Number(raw) : raw);
              }} />
          );
        }
        return (
          <div key={f.key} className="form-field">
            <span>{label}</span>
            {typeof p.description === 'string' && <span className="hint">{p.description}</span>}
            {input}
            {!f.required && value !== undefined && <button type="button" onClick={() => set(f.key, undefined)}>Omit</button>}
          </div>
        );
      })}
      {form.error && <ErrorText role="alert" text={form.error} />}
      <div className="card-actions">
        <button type="submit" className="primary">Accept</button>
        <button type="button" onClick={() => form.respond('decline')}>Decline</button>
        <button type="button" onClick={() => form.respond('cancel')}>Cancel</button>
      </div>
    </form>
  );
}
