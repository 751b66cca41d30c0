// The runner an agent is placed on, or none ("Match by tags"), as the new-agent form and the
// placement choice both offer it.
import { Select } from '@radix-ui/themes';

export interface Runner { id: string; name?: string; tags?: string[] }

// A kit select item cannot have an empty value; the empty choice is this key inside the select.
const BY_TAGS = '__tags';

export function RunnerSelect({ runners, runnerId, onChoose, className }: {
  runners: Runner[]; runnerId: string | null | undefined; onChoose: (id: string) => void; className?: string;
}) {
  return (
    <Select.Root value={runnerId || BY_TAGS} onValueChange={(v) => onChoose(v === BY_TAGS ? '' : v)}>
      <Select.Trigger aria-label="Runner" className={className} />
      <Select.Content position="popper">
        <Select.Item value={BY_TAGS}>Match by tags</Select.Item>
        {runners.filter((r) => r.id).map((r) => <Select.Item key={r.id} value={String(r.id)}>{r.name ?? r.id}</Select.Item>)}
      </Select.Content>
    </Select.Root>
  );
}
