import type { SyncMode } from '../../../lib/types';
import { SYNC_OPTIONS } from '../model/workingCopy';
import { OptionGroup } from './OptionGroup';

export function SyncModeSection({
  providerId,
  mode,
  highlight,
  disabled,
  onPick,
}: {
  providerId: string;
  mode: SyncMode;
  highlight: boolean;
  disabled: boolean;
  onPick: (mode: SyncMode) => void;
}) {
  return (
    <section
      id="sync-mode"
      data-tour="sync-mode"
      className={`-mx-2 rounded-box px-2 py-1 transition-colors duration-1000 ${highlight ? 'bg-warning/20' : ''}`}
    >
      <h2 className="mb-2 font-semibold">Synchronization</h2>
      <OptionGroup label="Synchronization" name={`sync-mode-${providerId}`} options={SYNC_OPTIONS} value={mode} disabled={disabled} onPick={onPick} />
      {mode === 'Nothing' && <p className="mt-1 text-sm text-warning">⚠ Sessions will only be stored locally</p>}
      {mode === 'Metrics Only' && <p className="mt-1 text-sm text-info">🔒 Privacy mode: Transcripts stay local, only metrics synced</p>}
    </section>
  );
}
