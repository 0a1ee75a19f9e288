import type { ReactNode } from 'react';

export type Placement = 'center' | 'top' | 'bottom' | 'left' | 'right';

export interface TourStep {
  /** null: the page body, tooltip centred. */
  target: string | null;
  placement: Placement;
  content: ReactNode;
}

const H = ({ children }: { children: ReactNode }) => <h3 className="mb-2 text-lg font-bold">{children}</h3>;
const Small = ({ children }: { children: ReactNode }) => <p className="mt-2 text-sm opacity-70">{children}</p>;

export const TOUR_STEPS: readonly TourStep[] = [
  {
    target: null,
    placement: 'center',
    content: (
      <>
        <H>Welcome to Korvel!</H>
        <p>Let's take a quick tour to help you get started tracking and analyzing your AI coding sessions.</p>
        <Small>This tour will take about 2 minutes.</Small>
      </>
    ),
  },
  {
    target: 'providers-card',
    placement: 'bottom',
    content: (
      <>
        <H>Active Providers</H>
        <p>Korvel can track sessions from multiple AI coding assistants like Claude Code, GitHub Copilot, and more.</p>
        <p className="mt-2">Let's configure Claude Code as an example.</p>
      </>
    ),
  },
  {
    target: 'claude-code-provider',
    placement: 'right',
    content: (
      <>
        <H>Provider Configuration</H>
        <p>Click Next to view Claude Code's configuration page.</p>
      </>
    ),
  },
  {
    target: 'home-directory',
    placement: 'bottom',
    content: (
      <>
        <H>Home Directory</H>
        <p>
          Set the directory where Claude Code stores your session data. This is typically <code>~/.claude</code>.
        </p>
        <p className="mt-2 text-info">Tip: Press Ctrl+H in the folder picker to show hidden folders.</p>
      </>
    ),
  },
  {
    target: 'enable-toggle',
    placement: 'left',
    content: (
      <>
        <H>Enable Provider</H>
        <p>Toggle this on to start tracking Claude Code sessions. Korvel will automatically watch for new sessions.</p>
      </>
    ),
  },
  {
    target: 'file-watching',
    placement: 'top',
    content: (
      <>
        <H>File Watching</H>
        <p>
          Once enabled, the file watcher monitors your session files in real-time. You can pause and resume watching at any time.
        </p>
      </>
    ),
  },
  {
    target: 'provider-logs-button',
    placement: 'bottom',
    content: (
      <>
        <H>Provider Logs</H>
        <p>Each provider has a logs button where you can view detailed activity logs.</p>
        <Small>Logs help troubleshoot any issues with file watching or uploads.</Small>
      </>
    ),
  },
  {
    target: 'sessions-nav',
    placement: 'right',
    content: (
      <>
        <H>Sessions</H>
        <p>Click Next to view all your tracked AI coding sessions.</p>
      </>
    ),
  },
  {
    target: null,
    placement: 'center',
    content: (
      <>
        <H>Sessions</H>
        <p>View all tracked sessions here. You can filter, search, analyze metrics, and view full transcripts of your AI conversations.</p>
      </>
    ),
  },
  {
    target: 'upload-queue-nav',
    placement: 'right',
    content: (
      <>
        <H>Upload Queue</H>
        <p>Click Next to view the upload queue where you can monitor pending and failed session uploads.</p>
      </>
    ),
  },
  {
    target: null,
    placement: 'center',
    content: (
      <>
        <H>Upload Queue</H>
        <p>Here you can see pending, processing, and failed uploads. You can retry failed uploads or clear them from the queue.</p>
      </>
    ),
  },
  {
    target: 'settings-nav',
    placement: 'right',
    content: (
      <>
        <H>Settings</H>
        <p>
          The Settings page is where you can manage all your application settings and access logs for the entire application and all
          providers.
        </p>
        <Small>Click Next to view Settings.</Small>
      </>
    ),
  },
  {
    target: 'ai-processing',
    placement: 'top',
    content: (
      <>
        <H>AI Processing Keys</H>
        <p>Add your Claude or Gemini API key here to enable local AI-powered session summaries and quality scores.</p>
        <Small>Keys are stored locally and used only on your machine—never sent to Korvel servers.</Small>
      </>
    ),
  },
  {
    target: 'sync-status-card',
    placement: 'bottom',
    content: (
      <>
        <H>Sync to Cloud</H>
        <p>To sync your sessions to the Korvel cloud, sign in with GitHub, Google, GitLab, or email.</p>
        <p className="mt-2">Once logged in, you can choose sync options on each provider page:</p>
        <ul className="mt-1 list-disc pl-5">
          <li>
            <strong>Nothing:</strong> Local only
          </li>
          <li>
            <strong>Metrics Only:</strong> Privacy mode
          </li>
          <li>
            <strong>Transcript &amp; Metrics:</strong> Full sync
          </li>
        </ul>
      </>
    ),
  },
  {
    target: null,
    placement: 'center',
    content: (
      <>
        <H>You're All Set!</H>
        <p>You now know how to configure providers, sync sessions, and view your analytics.</p>
        <Small>You can restart this tour anytime from the Settings page or by clicking the help button in the header.</Small>
      </>
    ),
  },
];
