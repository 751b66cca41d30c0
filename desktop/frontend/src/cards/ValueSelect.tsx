// A kit Select over any strings: item values are positions, since an option's own value may be
// empty (which a Select item cannot carry) or come from an agent.
import { Select } from '@radix-ui/themes';

export function ValueSelect({ label, value, options, onChange, disabled, size = '2', variant = 'surface', placeholder, className, radius, color }: {
  label: string; value: string; options: Array<{ value: string; label: string }>; onChange(value: string): void; disabled?: boolean;
  size?: '1' | '2' | '3'; variant?: 'surface' | 'soft' | 'classic' | 'ghost'; placeholder?: string; className?: string; radius?: 'full' | 'medium'; color?: 'gray';
}) {
  const at = options.findIndex((o) => o.value === value);
  return (
    <Select.Root size={size} value={at < 0 ? '' : `o${at}`} disabled={disabled} onValueChange={(v) => {
      const picked = options[Number(v.slice(1))];
      if (picked) onChange(picked.value);
    }}>
      <Select.Trigger aria-label={label} variant={variant} placeholder={placeholder} className={className} radius={radius} color={color} />
      <Select.Content position="popper">
        {options.map((o, i) => <Select.Item key={i} value={`o${i}`}>{o.label}</Select.Item>)}
      </Select.Content>
    </Select.Root>
  );
}
