import { Suspense } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { BrowserRouter, Link, MemoryRouter, Navigate, Route, Routes, useLocation, useNavigate, useParams, useSearchParams } from './router';

afterEach(cleanup);

// The named parameters a route gives, as drawn.
function Params() {
  const params = useParams();
  const named = Object.fromEntries(Object.entries(params).filter(([k]) => !/^\d+$/.test(k)));
  return <div data-testid="params">{JSON.stringify(named)}</div>;
}

function drawnFor(pattern: string, path: string): string {
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path={pattern} element={<Params />} />
        <Route path="*" element={<div data-testid="params">none</div>} />
      </Routes>
    </MemoryRouter>,
  );
  const text = screen.getByTestId('params').textContent ?? '';
  cleanup();
  return text;
}

describe('matching', () => {
  it.each([
    ['/', '/', {}],
    ['/sessions', '/sessions', {}],
    ['/sessions', '/Sessions/', {}],
    ['/sessions/:sessionId', '/sessions/a%2Fb%20c', { sessionId: 'a/b c' }],
    ['/sessions/:sessionId', '/sessions/%E0%A4%A', { sessionId: '%E0%A4%A' }],
    ['/sessions/:sessionId', '/sessions/x%2541', { sessionId: 'x%41' }],
    ['*', '/no/such/screen', { '*': 'no/such/screen' }],
  ])('%s matches %s', (pattern, path, params) => {
    expect(JSON.parse(drawnFor(pattern, path))).toEqual(params);
  });

  it.each([
    ['/', '/sessions'],
    ['/sessions', '/sessions/s1'],
    ['/sessions/:sessionId', '/sessions'],
    ['/provider/:providerId', '/providers/codex'],
  ])('%s does not match %s', (pattern, path) => {
    expect(drawnFor(pattern, path)).toBe('none');
  });

  it('draws the first route that matches', () => {
    render(
      <MemoryRouter initialEntries={['/sessions/new']}>
        <Routes>
          <Route path="/sessions/new" element={<div data-testid="params">static</div>} />
          <Route path="/sessions/:id" element={<Params />} />
          <Route path="*" element={<div data-testid="params">none</div>} />
        </Routes>
      </MemoryRouter>,
    );
    expect(screen.getByTestId('params').textContent).toBe('static');
  });
});

function Where() {
  const { pathname, search, hash } = useLocation();
  const { id } = useParams();
  return <div data-testid="where">{`${pathname}${search}${hash} ${id ?? '-'}`}</div>;
}

function Controls() {
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  return (
    <>
      <button onClick={() => navigate('/items/x%20y#part')}>open</button>
      <button
        onClick={() => {
          const next = new URLSearchParams(params);
          next.set('project', 'a&b');
          setParams(next);
        }}
      >
        filter
      </button>
      <button onClick={() => setParams(new URLSearchParams())}>clear</button>
    </>
  );
}

const where = () => screen.getByTestId('where').textContent;

function App() {
  return (
    <>
      <Controls />
      <Link to="/items/one" className="go">
        one
      </Link>
      <Routes>
        <Route path="/" element={<div data-testid="where">home</div>} />
        <Route path="/items/:id" element={<Where />} />
        <Route path="/old" element={<Navigate to="/items/moved" replace />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </>
  );
}

describe('routing', () => {
  it('navigates by links, by code and by the query string, with the parameters decoded', async () => {
    render(
      <MemoryRouter initialEntries={['/']}>
        <App />
      </MemoryRouter>,
    );
    expect(where()).toBe('home');
    const link = screen.getByText('one');
    expect(link.getAttribute('href')).toBe('/items/one');
    await act(async () => fireEvent.click(link));
    expect(where()).toBe('/items/one one');
    await act(async () => fireEvent.click(screen.getByText('open')));
    expect(where()).toBe('/items/x%20y#part x y');
    await act(async () => fireEvent.click(screen.getByText('filter')));
    expect(where()).toBe('/items/x%20y?project=a%26b x y');
    await act(async () => fireEvent.click(screen.getByText('clear')));
    expect(where()).toBe('/items/x%20y x y');
  });

  it('a link clicked with a modifier is left to the browser', async () => {
    render(
      <MemoryRouter>
        <App />
      </MemoryRouter>,
    );
    let leftToBrowser = false;
    const browser = (e: Event) => {
      leftToBrowser = !e.defaultPrevented;
      e.preventDefault();
    };
    window.addEventListener('click', browser);
    await act(async () => fireEvent.click(screen.getByText('one'), { ctrlKey: true }));
    window.removeEventListener('click', browser);
    expect(leftToBrowser).toBe(true);
    expect(where()).toBe('home');
  });

  it('Navigate replaces the address; an unknown one draws the catch-all', async () => {
    render(
      <MemoryRouter initialEntries={['/old']}>
        <App />
      </MemoryRouter>,
    );
    await act(async () => {});
    expect(where()).toBe('/items/moved moved');
    cleanup();
    render(
      <MemoryRouter initialEntries={['/no/such?x=1']}>
        <App />
      </MemoryRouter>,
    );
    expect(where()).toBe('/no/such?x=1 -');
  });

  it('follows the window address: pushes, replaces, and goes back on popstate', async () => {
    window.history.replaceState(null, '', '/items/start');
    render(
      <BrowserRouter>
        <App />
      </BrowserRouter>,
    );
    expect(where()).toBe('/items/start start');
    const before = window.history.length;
    await act(async () => fireEvent.click(screen.getByText('one')));
    expect(window.location.pathname).toBe('/items/one');
    expect(window.history.length).toBe(before + 1);
    await act(async () => {
      window.history.replaceState(null, '', '/items/back');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    expect(where()).toBe('/items/back back');
    window.history.replaceState(null, '', '/');
  });

  it('a page still on its way leaves the one before drawn, by code and by link', async () => {
    let arrive = () => {};
    const arrival = new Promise<void>((r) => (arrive = r));
    let arrived = false;
    function Slow() {
      if (!arrived) throw arrival;
      return <div data-testid="where">slow</div>;
    }
    function Go() {
      const navigate = useNavigate();
      return <button onClick={() => navigate('/slow')}>slow by code</button>;
    }
    render(
      <MemoryRouter>
        <Go />
        <Link to="/slow">slow by link</Link>
        <Suspense fallback={<div data-testid="where">loading</div>}>
          <Routes>
            <Route path="/" element={<div data-testid="where">home</div>} />
            <Route path="/slow" element={<Slow />} />
          </Routes>
        </Suspense>
      </MemoryRouter>,
    );
    for (const how of ['slow by code', 'slow by link']) {
      await act(async () => fireEvent.click(screen.getByText(how)));
      expect(where()).toBe('home');
    }
    await act(async () => {
      arrived = true;
      arrive();
      await arrival;
    });
    expect(where()).toBe('slow');
  });

  it('hooks outside a router say so', () => {
    const bare = () => render(<Where />);
    expect(bare).toThrow(/inside a router/);
  });
});
