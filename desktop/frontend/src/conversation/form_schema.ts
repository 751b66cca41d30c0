// Which form requests the form card can show: a request outside these rules is refused back to the
// agent with the rule's text. Accepted forms are pre-filled from their `default` values.
const FIELD_TYPES = ['string', 'number', 'integer', 'boolean', 'array'];
const FORMATS = ['email', 'uri', 'date', 'date-time'];
const TEXT_KEYS = ['title', 'description', 'pattern', 'format'];
const NUMBER_KEYS = ['minLength', 'maxLength', 'minimum', 'maximum', 'minItems', 'maxItems'];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function checkChoices(s: Record<string, unknown>, allowAnyOf: boolean): string | null {
  if (s.enum !== undefined && !(Array.isArray(s.enum) && s.enum.every((e) => typeof e === 'string'))) return 'Unsupported form choices';
  for (const key of allowAnyOf ? ['oneOf', 'anyOf'] : ['oneOf']) {
    const list = s[key];
    if (list === undefined) continue;
    if (!Array.isArray(list)) return 'Unsupported form choices';
    for (const c of list) {
      if (!isObject(c) || typeof c.const !== 'string' || (c.title !== undefined && typeof c.title !== 'string')) return 'Unsupported form choice';
    }
  }
  return null;
}

/** The refusal text for a form request, or null when the card can show it. */
export function refuseForm(params: Record<string, unknown>): string | null {
  if (params.mode !== undefined && params.mode !== 'form') return 'Unsupported elicitation mode';
  const schema = params.requestedSchema;
  if (!isObject(schema) || schema.type !== 'object' || (schema.properties !== undefined && !isObject(schema.properties))) return 'Unsupported form schema';
  const properties = (schema.properties ?? {}) as Record<string, unknown>;
  if (schema.required !== undefined) {
    if (!Array.isArray(schema.required) || !schema.required.every((r) => typeof r === 'string')) return 'Invalid required fields';
    if (schema.required.some((r) => !Object.hasOwn(properties, r as string))) return 'Unknown required field';
  }
  for (const p of Object.values(properties)) {
    if (!isObject(p) || !FIELD_TYPES.includes(p.type as string)) return 'Unsupported form field type';
    if (TEXT_KEYS.some((k) => p[k] !== undefined && typeof p[k] !== 'string')) return 'Invalid form constraint';
    if (NUMBER_KEYS.some((k) => p[k] !== undefined && !(typeof p[k] === 'number' && Number.isFinite(p[k])))) return 'Invalid form constraint';
    if (typeof p.pattern === 'string') {
      try {
        new RegExp(p.pattern, 'u');
      } catch {
        return 'Invalid form constraint';
      }
    }
    if (p.format !== undefined && !FORMATS.includes(p.format as string)) return 'Unsupported string format';
    if (p.type === 'array') {
      const items = p.items;
      if (!isObject(items) || items.type !== 'string') return 'Unsupported array item type';
      const bad = checkChoices(items, true);
      if (bad) return bad;
      if (items.enum === undefined && items.oneOf === undefined && items.anyOf === undefined) return 'Unsupported array choices';
    } else {
      const bad = checkChoices(p, false);
      if (bad) return bad;
    }
  }
  return null;
}

/** Choices of a field: `enum`, or `oneOf` filtered by `enum` when both are there (or `anyOf` for array items). */
export function fieldChoices(s: Record<string, unknown>): Array<{ value: string; title: string }> | null {
  const list = (s.oneOf ?? s.anyOf) as Array<{ const: string; title?: string }> | undefined;
  const allowed = Array.isArray(s.enum) ? (s.enum as string[]) : null;
  if (Array.isArray(list)) {
    return list.filter((c) => !allowed || allowed.includes(c.const)).map((c) => ({ value: c.const, title: c.title ?? c.const }));
  }
  return allowed ? allowed.map((v) => ({ value: v, title: v })) : null;
}

/** The form's first values, from each field's `default`. */
export function formDefaults(schema: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const properties = isObject(schema) && isObject(schema.properties) ? schema.properties : {};
  for (const [key, p] of Object.entries(properties)) if (isObject(p) && p.default !== undefined) out[key] = p.default;
  return out;
}
