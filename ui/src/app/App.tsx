import { lazy, Suspense, useEffect, useState, type ReactNode } from 'react';
import { BrowserRouter, Route, Routes } from '../lib/router';
import { useAuth } from '../features/settings/api/auth';
import { ToastContainer } from '../components/ToastContainer';
import { afterFirstPaint } from '../lib/afterFirstPaint';
import { useConfigStore } from '../stores/configStore';
import { AppLayout } from './AppLayout';
import { pages } from './routes';
import { StartupGate } from './StartupGate';
import { useTourStarter } from './useTourStarter';

function PageLoading() {
  return (
    <div className="flex h-64 items-center justify-center" data-testid="page-loading">
      <span className="loading loading-spinner loading-lg" />
    </div>
  );
}

const BackgroundWork = lazy(() => import('./BackgroundWork'));
// The tour's code is not needed for the first screen.
const OnboardingTour = lazy(() => import('../features/tour/components/OnboardingTour').then((m) => ({ default: m.OnboardingTour })));

/** Mounts its children, and fetches their code, once the first screen is drawn. */
function AfterFirstPaint({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState(false);
  useEffect(() => afterFirstPaint(() => setShown(true)), []);
  return shown ? <Suspense fallback={null}>{children}</Suspense> : null;
}

// Lives as long as the window: the tour starter, the core-metrics listener,
// the delayed AI pass and the frame with its routes.
function Application() {
  useTourStarter();
  const quietSeconds = useConfigStore((s) => s.systemConfig.coreMetricsDebounceSeconds);
  const { user } = useAuth();
  return (
    <AppLayout>
      <AfterFirstPaint>
        <BackgroundWork quietSeconds={quietSeconds} user={user} />
      </AfterFirstPaint>
      {/* The frame shows at once; a page not yet fetched fills in when it arrives. */}
      <Suspense fallback={<PageLoading />}>
        <Routes>
          <Route path="/" element={<pages.dashboard />} />
          <Route path="/overview" element={<pages.overview />} />
          <Route path="/provider/:providerId" element={<pages.provider />} />
          <Route path="/sessions" element={<pages.sessions />} />
          <Route path="/sessions/:sessionId" element={<pages.sessionDetail />} />
          <Route path="/projects" element={<pages.projects />} />
          <Route path="/settings" element={<pages.settings />} />
          <Route path="/upload-queue" element={<pages.uploadQueue />} />
          <Route path="/logs" element={<pages.logs />} />
          <Route path="*" element={null} />
        </Routes>
      </Suspense>
    </AppLayout>
  );
}

export function App() {
  return (
    <StartupGate>
      <BrowserRouter>
        <Application />
        <ToastContainer />
        <AfterFirstPaint>
          <OnboardingTour />
        </AfterFirstPaint>
      </BrowserRouter>
    </StartupGate>
  );
}
