import { useState } from 'react';
import { useNavigate } from '../../../lib/router';
import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { ProviderLogPanel } from '../../../components/ProviderLogPanel';
import { useProviderConfig } from '../api/providerConfig';
import { PROVIDER_CATALOGUE, type ProviderEntry } from '../model/catalogue';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { PageHeader } from '../../../components/PageHeader';

export function OverviewPage() {
  return (
    <div className="space-y-6">
      <PageHeader title="Overview" subtitle="Overview of all your coding agents and their status" />
      {PROVIDER_CATALOGUE.map((p) => (
        <ProviderOverviewCard key={p.id} entry={p} />
      ))}
    </div>
  );
}

function ProviderOverviewCard({ entry }: { entry: ProviderEntry }) {
  const navigate = useNavigate();
  const config = useProviderConfig(entry.id);
  const [logs, setLogs] = useState(false);
  const open = () => navigate(`/provider/${entry.id}`);
  const c = config.data;
  if (logs)
    return (
      <div className="card border border-base-300 bg-base-100 shadow-sm">
        <div className="card-body">
          <div className="flex items-center gap-3">
            <span className="flex h-8 w-8 items-center justify-center rounded-lg bg-base-200">
              <ProviderIcon providerId={entry.id} size={20} />
            </span>
            <h2 className="flex-1 font-semibold">{entry.name} Logs</h2>
            <button className="btn btn-sm btn-ghost" onClick={() => setLogs(false)}>
              <Icon name="chevronLeft" className="h-4 w-4" /> Back
            </button>
          </div>
          <div className="h-96">
            <ProviderLogPanel provider={entry.id} fullHeight />
          </div>
        </div>
      </div>
    );
  return (
    <div className="card border border-base-300 bg-base-100 shadow-sm">
      <div className="card-body">
        <div className="flex flex-wrap items-center gap-4">
          <button className="flex min-w-0 flex-1 items-center gap-3 text-left" onClick={open}>
            <span className="flex h-10 w-10 items-center justify-center rounded-lg bg-base-200">
              <ProviderIcon providerId={entry.id} size={28} />
            </span>
            <span className="min-w-0">
              <span className="block font-semibold">{entry.name}</span>
              <span className="block truncate text-sm text-base-content/70">{entry.description}</span>
            </span>
          </button>
          {config.isLoading ? (
            <Spinner size="sm" />
          ) : (
            <span className="flex items-center gap-2 text-sm">
              <span className={`h-2.5 w-2.5 rounded-full ${c?.enabled ? 'bg-success' : 'bg-base-content/30'}`} />
              {c?.enabled ? 'Enabled' : 'Disabled'}
            </span>
          )}
          <button className="btn btn-sm btn-ghost" onClick={() => setLogs(true)}>
            <Icon name="document" className="h-4 w-4" /> Logs
          </button>
          <button className="btn btn-sm btn-primary" onClick={open}>
            Configure
          </button>
        </div>
        {c?.enabled && (
          <div className="mt-2 flex flex-wrap gap-6 border-t border-base-300 pt-3 text-sm text-base-content/70">
            <span>
              Home: <code>{c.homeDirectory || entry.defaultHomeDirectory}</code>
            </span>
            <span>
              Projects: {c.projectSelection === 'ALL' ? 'All projects' : `${c.selectedProjects.length} selected`}
            </span>
          </div>
        )}
      </div>
    </div>
  );
}
