import { render } from "preact";
import { App } from "./app";
import { initLanguage } from "./i18n";
import "./styles.css";

initLanguage().finally(() => render(<App />, document.getElementById("root")!));
