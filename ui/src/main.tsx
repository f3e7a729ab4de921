import { render } from 'preact';
import './app/app.css';
import './downloads/downloads.css';
import { App } from './app/App';
import { start } from './app/start';

render(<App />, document.getElementById('root')!);
void start();
