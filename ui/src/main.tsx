import { render } from 'preact';
import './app/app.css';
import './downloads/downloads.css';
import { App } from './app/App';
import { start } from './app/start';

performance.mark('kelvora-script'); // the bundle is evaluated (bench/run_window.sh)
// The start's first steps (the view of a reload, the theme, the settings the window gave) come
// before the first frame, so that it is drawn whole.
const started = start();
render(<App />, document.getElementById('root')!);
void started;
