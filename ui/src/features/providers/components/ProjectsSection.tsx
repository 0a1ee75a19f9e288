import { Spinner } from '../../../components/Spinner';
import type { ProjectInfo } from '../../../lib/types';
import { relativeTime } from '../model/relativeTime';
import { PROJECT_OPTIONS, projectKey, toggleProject } from '../model/workingCopy';
import { OptionGroup } from './OptionGroup';

/** All projects or a selection; with a selection, the scanned projects to tick. */
export function ProjectsSection({
  providerId,
  selection,
  selected,
  scanned,
  scanning,
  fetching,
  disabled,
  onSelection,
  onSelected,
}: {
  providerId: string;
  selection: string;
  selected: readonly string[];
  scanned: readonly ProjectInfo[];
  scanning: boolean;
  fetching: boolean;
  disabled: boolean;
  onSelection: (selection: string) => void;
  onSelected: (selected: string[]) => void;
}) {
  return (
    <>
      {/* Off or missing: the controls are disabled (and drawn so); the text stays readable. */}
      <section>
        <h2 className="mb-2 font-semibold">Projects</h2>
        <OptionGroup label="Projects" name={`projects-${providerId}`} options={PROJECT_OPTIONS} value={selection} disabled={disabled} onPick={onSelection} />
      </section>

      {selection === 'SELECTED' && (
        <section>
          <div className="mb-2 flex items-center gap-2 text-sm font-medium">
            Available Projects {fetching && <Spinner size="xs" />}
          </div>
          <div className="max-h-48 overflow-y-auto rounded-box border border-base-300 p-2" data-testid="project-list">
            {scanned.length === 0 ? (
              <p className="p-2 text-sm text-base-content/70">{scanning ? 'Scanning projects...' : 'No projects found'}</p>
            ) : (
              <div className="grid grid-cols-1 gap-1 md:grid-cols-2">
                {scanned.map((p) => {
                  const key = projectKey(providerId, p);
                  return (
                    <label key={key} className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 hover:bg-base-200">
                      <input
                        type="checkbox"
                        className="checkbox checkbox-sm checkbox-primary"
                        checked={selected.includes(key)}
                        disabled={disabled}
                        onChange={() => onSelected(toggleProject(selected, key))}
                      />
                      <span className="min-w-0 flex-1 truncate text-sm" title={p.name}>
                        {p.name}
                      </span>
                      <span className="text-xs text-base-content/70">{relativeTime(p.lastModified, true)}</span>
                    </label>
                  );
                })}
              </div>
            )}
          </div>
        </section>
      )}
    </>
  );
}
