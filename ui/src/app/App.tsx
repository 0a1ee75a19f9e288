import { BrowserRouter, Route, Routes } from 'react-router-dom';
import { CoreMetricsListener } from '../features/metrics/components/CoreMetricsListener';
import { DashboardPage } from '../features/monitoring/components/DashboardPage';
import { LogsPage } from '../features/monitoring/components/LogsPage';
import { ProjectsPage } from '../features/monitoring/components/ProjectsPage';
import { UploadQueuePage } from '../features/monitoring/components/UploadQueuePage';
import { OverviewPage } from '../features/providers/components/OverviewPage';
import { ProviderPage } from '../features/providers/components/ProviderPage';
import { SessionDetailPage } from '../features/sessions/components/SessionDetailPage';
import { SessionsPage } from '../features/sessions/components/SessionsPage';
import { useAuth } from '../features/settings/api/auth';
import { SettingsPage } from '../features/settings/components/SettingsPage';
import { OnboardingTour } from '../features/tour/components/OnboardingTour';
import { ToastContainer } from '../features/tour/components/ToastContainer';
import { useConfigStore } from '../stores/configStore';
import { AppLayout } from './AppLayout';
import { StartupGate } from './StartupGate';
import { useAppAiPass } from './useAppAiPass';
import { useTourStarter } from './useTourStarter';

// Lives as long as the window: the tour starter, the core-metrics listener,
// the delayed AI pass and the frame with its routes.
function Application() {
  useTourStarter();
  const quietSeconds = useConfigStore((s) => s.systemConfig.coreMetricsDebounceSeconds);
  const { user } = useAuth();
  useAppAiPass(user);
  return (
    <AppLayout>
      <CoreMetricsListener quietSeconds={quietSeconds} />
      <Routes>
        <Route path="/" element={<DashboardPage />} />
        <Route path="/overview" element={<OverviewPage />} />
        <Route path="/provider/:providerId" element={<ProviderPage />} />
        <Route path="/sessions" element={<SessionsPage />} />
        <Route path="/sessions/:sessionId" element={<SessionDetailPage />} />
        <Route path="/projects" element={<ProjectsPage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/upload-queue" element={<UploadQueuePage />} />
        <Route path="/logs" element={<LogsPage />} />
        <Route path="*" element={null} />
      </Routes>
    </AppLayout>
  );
}

export function App() {
  return (
    <StartupGate>
      <BrowserRouter>
        <Application />
        <ToastContainer />
        <OnboardingTour />
      </BrowserRouter>
    </StartupGate>
  );
}
