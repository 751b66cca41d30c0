// The agent's form requests: fields read from the requested schema, and the checks a form passes
// before it is answered.
export interface FormField {
  key: string;
  title: string;
  type: 'string' | 'number' | 'integer' | 'boolean' | 'array';
  required: boolean;
  choices: string[] | null;
  minLength?: number;
  maxLength?: number;
  minimum?: number;
  maximum?: number;
  minItems?: number;
  maxItems?: number;
  pattern?: string;
  format?: string;
}

type Schema = Record<string, unknown>;

function choicesOf(s: Schema): string[] | null {
  if (Array.isArray(s.enum)) return s.enum.map(String);
  const list = (s.oneOf ?? s.anyOf) as Schema[] | undefined;
  if (Array.isArray(list) && list.every((c) => c && 'const' in c)) return list.map((c) => String(c.const));
  return null;
}

export function formFields(requested: unknown): FormField[] {
  const schema = (requested && typeof requested === 'object' ? requested : {}) as Schema;
  const properties = (schema.properties && typeof schema.properties === 'object' ? schema.properties : {}) as Record<string, Schema>;
  const required = Array.isArray(schema.required) ? (schema.required as string[]) : [];
  return Object.entries(properties).map(([key, p]) => {
    const type = (['string', 'number', 'integer', 'boolean', 'array'].includes(p.type as string) ? p.type : 'string') as FormField['type'];
    const items = (p.items ?? {}) as Schema;
    const num = (v: unknown) => (typeof v === 'number' ? v : undefined);
    return {
      key, title: typeof p.title === 'string' && p.title ? p.title : key, type, required: required.includes(key),
      choices: type === 'array' ? choicesOf(items) : choicesOf(p),
      minLength: num(p.minLength), maxLength: num(p.maxLength), minimum: num(p.minimum), maximum: num(p.maximum),
      minItems: num(p.minItems), maxItems: num(p.maxItems),
      pattern: typeof p.pattern === 'string' ? p.pattern : undefined, format: typeof p.format === 'string' ? p.format : undefined,
    };
  });
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const DATE_TIME = /^(\d{4}-\d{2}-\d{2})T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;

function exactDate(text: string): boolean {
  const m = DATE.exec(text);
  if (!m) return false;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

function formatOk(format: string | undefined, text: string): boolean {
  switch (format) {
    case 'email': return EMAIL.test(text);
    case 'uri':
      try {
        return Boolean(new URL(text).protocol);
      } catch {
        return false;
      }
    case 'date': return exactDate(text);
    case 'date-time': {
      const m = DATE_TIME.exec(text);
      return Boolean(m && exactDate(m[1]) && !Number.isNaN(Date.parse(text)));
    }
    default: return true;
  }
}

/** The first violation's text, or null when the form may be answered. */
export function checkForm(fields: FormField[], values: Record<string, unknown>): string | null {
  for (const f of fields) {
    const v = values[f.key];
    const missing = v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0 && f.required);
    if (missing) {
      if (f.required) return `${f.title} is required.`;
      continue;
    }
    const bad = `Check ${f.title}.`;
    switch (f.type) {
      case 'boolean':
        if (typeof v !== 'boolean') return bad;
        break;
      case 'number':
      case 'integer':
        if (typeof v !== 'number' || !Number.isFinite(v)) return bad;
        if (f.type === 'integer' && !Number.isSafeInteger(v)) return bad;
        if ((f.minimum !== undefined && v < f.minimum) || (f.maximum !== undefined && v > f.maximum)) return bad;
        break;
      case 'array': {
        if (!Array.isArray(v)) return bad;
        if (f.choices && v.some((x) => !f.choices!.includes(String(x)))) return bad;
        if (new Set(v.map(String)).size !== v.length) return bad;
        if ((f.minItems !== undefined && v.length < f.minItems) || (f.maxItems !== undefined && v.length > f.maxItems)) return bad;
        break;
      }
      default: {
        if (typeof v !== 'string') return bad;
        const length = Array.from(v).length;
        if ((f.minLength !== undefined && length < f.minLength) || (f.maxLength !== undefined && length > f.maxLength)) return bad;
        if (f.pattern) {
          try {
            if (!new RegExp(f.pattern, 'u').test(v)) return bad;
          } catch {
            return bad;
          }
        }
        if (f.choices && !f.choices.includes(v)) return bad;
        if (!formatOk(f.format, v)) return bad;
      }
    }
  }
  return null;
}
