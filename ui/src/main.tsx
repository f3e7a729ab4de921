import { render } from 'preact';
import './app/app.css';
import './downloads/downloads.css';
import { App } from './app/App';
import { start } from './app/start';

performance.mark('kelvora-script'); // the bundle is evaluated (bench/run_window.sh)
render(<App />, document.getElementById('root')!);
void start();
