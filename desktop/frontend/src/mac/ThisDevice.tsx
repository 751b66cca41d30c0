// Settings → Integrations → "This device": the Mirel owner identity row and Mac sharing.
import { OwnerIdentityRow } from '../mirel/OwnerIdentity';
import { MacSharingRow } from './MacSharing';

export function ThisDevice() {
  return (
    <section aria-label="This device">
      <h3>This device</h3>
      <OwnerIdentityRow />
      <MacSharingRow />
    </section>
  );
}
