import { Component, type ErrorInfo, type ReactNode } from 'react';
import { BackToSessions } from './BackToSessions';

type State = { error: Error | null; key?: string };

/** One failing view of the page shows its error instead of an empty window. */
export class DetailErrorBoundary extends Component<{ children: ReactNode; resetKey?: string }, State> {
  state: State = { error: null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  static getDerivedStateFromProps(props: { resetKey?: string }, state: State) {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error('The session view failed:', error, info.componentStack);
  }
  render() {
    if (this.state.error) return <BackToSessions message={`This view could not be shown: ${this.state.error.message}`} />;
    return this.props.children;
  }
}
