import { BrowserRouter, Route, Routes } from 'react-router-dom';
import { StartupGate } from './components/StartupGate';
import { RootView } from './components/RootView';

export function App() {
  return (
    <StartupGate>
      <BrowserRouter>
        <Routes>
          <Route path="*" element={<RootView />} />
        </Routes>
      </BrowserRouter>
    </StartupGate>
  );
}
