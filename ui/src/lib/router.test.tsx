import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { BrowserRouter, Link, matchPath, MemoryRouter, Navigate, Route, Routes, useLocation, useNavigate, useParams, useSearchParams } from './router';

afterEach(cleanup);

describe('matchPath', () => {
  it.each([
    ['/', '/', {}],
    ['/sessions', '/sessions', {}],
    ['/sessions', '/Sessions/', {}],
    ['/sessions/:sessionId', '/sessions/a%2Fb%20c', { sessionId: 'a/b c' }],
    ['/sessions/:sessionId', '/sessions/%E0%A4%A', { sessionId: '%E0%A4%A' }],
    ['*', '/no/such/screen', { '*': 'no/such/screen' }],
  ])('%s matches %s', (pattern, path, params) => {
    expect(matchPath(pattern, path)?.params).toEqual(params);
  });

  it.each([
    ['/', '/sessions'],
    ['/sessions', '/sessions/s1'],
    ['/sessions/:sessionId', '/sessions'],
    ['/provider/:providerId', '/providers/codex'],
  ])('%s does not match %s', (pattern, path) => {
    expect(matchPath(pattern, path)).toBeNull();
  });

  it('ranks a static segment over a parameter over the catch-all', () => {
    const score = (p: string) => matchPath(p, '/sessions/new')!.score;
    expect(score('/sessions/new')).toBeGreaterThan(score('/sessions/:id'));
    expect(score('/sessions/:id')).toBeGreaterThan(score('*'));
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

  it('hooks outside a router say so', () => {
    const bare = () => render(<Where />);
    expect(bare).toThrow(/inside a router/);
  });
});
