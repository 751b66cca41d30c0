// Opening Settings from anywhere in the workspace: at a section, or at an integration provider's
// page; whoever asked is resumed when the dialog closes.
export interface SettingsTarget {
  section: string;
  provider?: string | null;
}

type Opener = (target: SettingsTarget) => Promise<void>;
let opener: Opener | null = null;

/** The workspace takes the requests while it lives; the release hands them back. */
export function handleSettingsRequests(open: Opener): () => void {
  opener = open;
  return () => {
    if (opener === open) opener = null;
  };
}

/** Whether something can open Settings here (the workspace exists). */
export const canOpenSettings = () => opener !== null;

/** Opens Settings at the target; resolves once it has closed (at once when nothing can open it). */
export function openSettings(target: SettingsTarget): Promise<void> {
  return opener ? opener(target) : Promise.resolve();
}

/** Waiters of the open dialog, resumed together when it closes. */
export class SettingsWaiters {
  private waiting: Array<() => void> = [];
  wait(): Promise<void> {
    return new Promise((resolve) => this.waiting.push(resolve));
  }
  closed(): void {
    const all = this.waiting;
    this.waiting = [];
    for (const resume of all) resume();
  }
}
