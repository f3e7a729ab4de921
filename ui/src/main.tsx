import { render } from 'preact';
import './shell/app.css';
import './downloads/downloads.css';
import { App } from './shell/App';
import { start } from './shell/start';

render(<App />, document.getElementById('root')!);
void start();
