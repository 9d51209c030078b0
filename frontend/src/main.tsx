import { createRoot } from 'react-dom/client';
import { App } from './ui/App';
import { useApp } from './store/store';
import { preloadCharts } from './ui/components/Widget';
import './styles.css';

// The shared state, readable from the page for diagnostics and the page tests.
(window as unknown as { __qmStore: typeof useApp }).__qmStore = useApp;

createRoot(document.getElementById('root')!).render(<App />);
preloadCharts();
