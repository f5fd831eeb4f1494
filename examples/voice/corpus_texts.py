"""Varied sentences in thirteen languages for the voice corpus, from word lists
and templates through a seeded generator: statements short and long, questions,
exclamations, and numbers written as digits (times, years, prices, distances)
for the synthesiser to read out.

`english(rng)` is the bundled voice's original generator, unchanged, so that its
espeak-ng corpus comes out as before; `sentence(language, rng)` draws from the
English one or from a language's `Lexicon`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Tuple

import numpy as np

NAMES = ("Anna", "Peter", "Maria", "John", "Lucy", "Thomas", "Oliver", "Emma", "David",
         "Sophie", "Henry", "Grace", "Samuel", "Ruth", "Victor", "Nora", "Martin", "Alice")
NOUNS = ("garden", "window", "river", "station", "teacher", "basket", "mountain", "letter",
         "doctor", "market", "engine", "island", "forest", "bicycle", "kitchen", "painting",
         "village", "library", "sailor", "bridge", "candle", "horse", "meadow", "castle",
         "piano", "farmer", "ocean", "pocket", "shadow", "winter", "summer", "morning",
         "question", "answer", "number", "machine", "signal", "mirror", "carpet", "harbour")
ADJECTIVES = ("old", "quiet", "bright", "heavy", "small", "yellow", "broken", "gentle",
              "famous", "narrow", "empty", "golden", "curious", "distant", "silver", "warm",
              "cold", "strange", "careful", "simple", "green", "tired", "noisy", "lovely")
VERBS_PAST = ("found", "painted", "carried", "opened", "watched", "followed", "repaired",
              "visited", "remembered", "described", "crossed", "cleaned", "borrowed",
              "noticed", "measured", "covered", "built", "sold", "lost", "heard")
VERBS = ("find", "paint", "carry", "open", "watch", "follow", "repair", "visit", "remember",
         "describe", "cross", "clean", "borrow", "notice", "measure", "build", "sell", "hear")
ADVERBS = ("slowly", "quickly", "carefully", "suddenly", "quietly", "happily", "rarely",
           "always", "never", "often", "early", "late")
PLACES = ("near the river", "behind the station", "in the old castle", "at the market",
          "under the bridge", "across the meadow", "on the island", "by the harbour",
          "in the kitchen", "above the village", "inside the library", "beyond the forest")
TIMES = ("yesterday", "last winter", "every morning", "on Sunday", "in the evening",
         "after lunch", "before dawn", "this summer", "at midnight", "next week")
NUMBERS = ("two", "three", "four", "five", "seven", "nine", "twelve", "twenty", "thirty one",
           "forty", "a hundred", "six hundred")
TEMPLATES = (
    "{name} {verb_past} the {adj} {noun} {place}.",
    "The {adj} {noun} was {adverb} {verb_past} {time}.",
    "Did {name} {verb} the {noun} {time}?",
    "{time_cap}, {name} and {name2} {verb_past} {number} {noun}s {place}.",
    "We will {verb} the {adj} {noun} {time}, if the weather stays {adj2}.",
    "Why did the {noun} look so {adj} {place}?",
    "{name} said that the {noun} is {adj}, but the {noun2} is {adj2}.",
    "There were {number} {adj} {noun}s {place} {time}.",
    "Please {verb} the {noun} {adverb}, and then {verb2} the {noun2}.",
    "How many {noun}s did {name} {verb} {place}?",
    "The {noun} and the {noun2} {adverb} {verb_past} each other.",
    "{name}, have you ever {verb_past} a {adj} {noun}?",
    "It is {adj} to {verb} a {noun} {place} {time}.",
    "Oh, the {adj} {noun}! {name} {verb_past} it {time}.",
)
# English sentences with digits, drawn beside the templates above in the diverse corpus.
ENGLISH_DIGITS = (
    "The train leaves at {hour}:{minute}, so {name} must hurry.",
    "In {year}, {name} lived {place}.",
    "It costs {n} pounds, or {n2} if you pay {time}.",
    "Call {name} on extension {n}!",
    "Room {n}?",
)


def english(rng: np.random.Generator) -> str:
    pick = lambda words: words[int(rng.integers(len(words)))]  # noqa: E731
    time = pick(TIMES)
    text = pick(TEMPLATES).format(
        name=pick(NAMES), name2=pick(NAMES), noun=pick(NOUNS), noun2=pick(NOUNS),
        adj=pick(ADJECTIVES), adj2=pick(ADJECTIVES), verb=pick(VERBS), verb2=pick(VERBS),
        verb_past=pick(VERBS_PAST), adverb=pick(ADVERBS), place=pick(PLACES), time=time,
        time_cap=time[0].upper() + time[1:], number=pick(NUMBERS))
    return text[0].upper() + text[1:]


@dataclass(frozen=True)
class Lexicon:
    """A language's names, predicates (verb and object, third person), places,
    times, its word for "and", and sentence frames over them."""
    names: Tuple[str, ...]
    acts: Tuple[str, ...]
    places: Tuple[str, ...]
    times: Tuple[str, ...]
    conjunction: str
    frames: Tuple[str, ...]


# The three statement frames every subject-verb-object language shares.
SVO = ("{name} {act} {place}.", "{name} {act} {time}.",
       "{name} {act} {place}, {and} {name2} {act2} {time}.")

LEXICONS = {
    "de": Lexicon(
        ("Anna", "Peter", "Lukas", "Marie", "Jonas", "Sophie", "Felix", "Lena", "Paul", "Clara"),
        ("liest ein spannendes Buch", "kocht eine warme Suppe", "repariert das kaputte Fahrrad",
         "singt ein fröhliches Lied", "sucht den verlorenen Schlüssel",
         "schreibt einen langen Brief", "malt ein buntes Bild", "trinkt einen heißen Tee",
         "wartet auf den letzten Bus", "spielt mit dem kleinen Hund"),
        ("im Garten", "am Bahnhof", "in der Küche", "auf dem Markt", "hinter der Kirche",
         "am Ufer des Flusses", "in der Bibliothek", "auf dem Berg"),
        ("heute Morgen", "gestern Abend", "jeden Sonntag", "im Winter", "nach dem Essen",
         "um Mitternacht", "letzte Woche"),
        "und",
        SVO + ("Wo ist {name} {time}?", "Kommt {name} {time} mit?",
               "Hast du {name} {place} gesehen?", "Wie viel kostet das, {n} Euro?",
               "Der Zug fährt um {hour} Uhr {minute}.", "Im Jahr {year} wohnte {name} {place}.",
               "Bis zum Meer sind es {n} Kilometer.", "Oh nein! {name} {act} schon wieder {place}.",
               "{name}?", "Ja, genau!")),
    "fr": Lexicon(
        ("Marie", "Pierre", "Julie", "Louis", "Camille", "Antoine", "Chloé", "Hugo", "Léa", "Paul"),
        ("lit un livre passionnant", "prépare une soupe chaude", "répare le vieux vélo",
         "chante une chanson joyeuse", "cherche la clé perdue", "écrit une longue lettre",
         "peint un tableau coloré", "boit un thé brûlant", "attend le dernier bus",
         "joue avec le petit chien"),
        ("dans le jardin", "à la gare", "dans la cuisine", "au marché", "derrière l'église",
         "au bord de la rivière", "à la bibliothèque", "sur la montagne"),
        ("ce matin", "hier soir", "chaque dimanche", "en hiver", "après le déjeuner",
         "à minuit", "la semaine dernière"),
        "et",
        SVO + ("Où est {name} {time}?", "Est-ce que {name} vient {time}?",
               "As-tu vu {name} {place}?", "Ça coûte combien, {n} euros?",
               "Le train part à {hour} heures {minute}.", "En {year}, {name} habitait {place}.",
               "Il y a {n} kilomètres jusqu'à la mer.", "Oh non! {name} {act} encore {place}.",
               "{name}?", "Oui, exactement!")),
    "es": Lexicon(
        ("María", "Pedro", "Lucía", "Javier", "Carmen", "Diego", "Elena", "Pablo", "Sofía",
         "Miguel"),
        ("lee un libro interesante", "prepara una sopa caliente", "arregla la bicicleta vieja",
         "canta una canción alegre", "busca la llave perdida", "escribe una carta larga",
         "pinta un cuadro de colores", "bebe un té muy caliente", "espera el último autobús",
         "juega con el perro pequeño"),
        ("en el jardín", "en la estación", "en la cocina", "en el mercado",
         "detrás de la iglesia", "a la orilla del río", "en la biblioteca", "en la montaña"),
        ("esta mañana", "anoche", "cada domingo", "en invierno", "después de comer",
         "a medianoche", "la semana pasada"),
        "y",
        SVO + ("¿Dónde está {name} {time}?", "¿Viene {name} {time}?",
               "¿Has visto a {name} {place}?", "¿Cuánto cuesta, {n} euros?",
               "El tren sale a las {hour} y {minute}.", "En {year}, {name} vivía {place}.",
               "Hay {n} kilómetros hasta el mar.", "¡Ay! {name} {act} otra vez {place}.",
               "¿{name}?", "¡Sí, claro!")),
    "it": Lexicon(
        ("Giulia", "Marco", "Francesca", "Luca", "Chiara", "Matteo", "Sara", "Paolo", "Anna",
         "Giorgio"),
        ("legge un libro interessante", "prepara una zuppa calda", "ripara la vecchia bicicletta",
         "canta una canzone allegra", "cerca la chiave perduta", "scrive una lunga lettera",
         "dipinge un quadro colorato", "beve un tè bollente", "aspetta l'ultimo autobus",
         "gioca con il piccolo cane"),
        ("nel giardino", "alla stazione", "in cucina", "al mercato", "dietro la chiesa",
         "sulla riva del fiume", "in biblioteca", "in montagna"),
        ("stamattina", "ieri sera", "ogni domenica", "d'inverno", "dopo pranzo",
         "a mezzanotte", "la settimana scorsa"),
        "e",
        SVO + ("Dov'è {name} {time}?", "Viene anche {name} {time}?", "Hai visto {name} {place}?",
               "Quanto costa, {n} euro?", "Il treno parte alle {hour} e {minute}.",
               "Nel {year}, {name} abitava {place}.", "Ci sono {n} chilometri fino al mare.",
               "Oh no! {name} {act} di nuovo {place}.", "{name}?", "Sì, certo!")),
    "nl": Lexicon(
        ("Anna", "Pieter", "Sanne", "Daan", "Emma", "Lucas", "Julia", "Bram", "Eva", "Thijs"),
        ("leest een spannend boek", "kookt een warme soep", "repareert de oude fiets",
         "zingt een vrolijk lied", "zoekt de verloren sleutel", "schrijft een lange brief",
         "schildert een kleurrijk schilderij", "drinkt een hete thee", "wacht op de laatste bus",
         "speelt met de kleine hond"),
        ("in de tuin", "op het station", "in de keuken", "op de markt", "achter de kerk",
         "aan de oever van de rivier", "in de bibliotheek", "op de berg"),
        ("vanochtend", "gisteravond", "elke zondag", "in de winter", "na het eten",
         "om middernacht", "vorige week"),
        "en",
        SVO + ("Waar is {name} {time}?", "Komt {name} {time} ook?", "Heb je {name} {place} gezien?",
               "Hoeveel kost het, {n} euro?", "De trein vertrekt om {hour} uur {minute}.",
               "In {year} woonde {name} {place}.", "Het is {n} kilometer tot de zee.",
               "Oh nee! {name} {act} alweer {place}.", "{name}?", "Ja, precies!")),
    "ca": Lexicon(
        ("Marta", "Jordi", "Núria", "Pau", "Laia", "Marc", "Anna", "Oriol", "Clara", "Joan"),
        ("llegeix un llibre interessant", "prepara una sopa calenta", "arregla la bicicleta vella",
         "canta una cançó alegre", "busca la clau perduda", "escriu una carta llarga",
         "pinta un quadre de colors", "beu un te molt calent", "espera l'últim autobús",
         "juga amb el gos petit"),
        ("al jardí", "a l'estació", "a la cuina", "al mercat", "darrere l'església",
         "a la vora del riu", "a la biblioteca", "a la muntanya"),
        ("aquest matí", "ahir al vespre", "cada diumenge", "a l'hivern", "després de dinar",
         "a mitjanit", "la setmana passada"),
        "i",
        SVO + ("On és {name} {time}?", "Ve {name} {time}?", "Has vist {name} {place}?",
               "Quant costa, {n} euros?", "El tren surt a les {hour} i {minute}.",
               "L'any {year}, {name} vivia {place}.", "Hi ha {n} quilòmetres fins al mar.",
               "Ai! {name} {act} una altra vegada {place}.", "{name}?", "Sí, és clar!")),
    "cs": Lexicon(
        ("Jana", "Petr", "Eva", "Tomáš", "Lucie", "Jakub", "Tereza", "Martin", "Klára", "Pavel"),
        ("čte zajímavou knihu", "vaří teplou polévku", "opravuje staré kolo",
         "zpívá veselou píseň", "hledá ztracený klíč", "píše dlouhý dopis",
         "maluje barevný obraz", "pije horký čaj", "čeká na poslední autobus",
         "si hraje s malým psem"),
        ("na zahradě", "na nádraží", "v kuchyni", "na trhu", "za kostelem", "na břehu řeky",
         "v knihovně", "na horách"),
        ("dnes ráno", "včera večer", "každou neděli", "v zimě", "po obědě", "o půlnoci",
         "minulý týden"),
        "a",
        SVO + ("Kde je {name} {time}?", "Přijde {name} {time}?", "Byl jsi {time} {place}?",
               "Kolik to stojí, {n} korun?", "Vlak odjíždí v {hour} hodin {minute}.",
               "V roce {year} žil {name} {place}.", "K moři je to {n} kilometrů.",
               "Ach ne! {name} {act} zase {place}.", "{name}?", "Ano, přesně tak!")),
    "fi": Lexicon(
        ("Aino", "Mikko", "Liisa", "Juha", "Elina", "Pekka", "Sanna", "Timo", "Kaisa", "Antti"),
        ("lukee kiinnostavaa kirjaa", "keittää lämmintä keittoa", "korjaa vanhaa polkupyörää",
         "laulaa iloista laulua", "etsii kadonnutta avainta", "kirjoittaa pitkää kirjettä",
         "maalaa värikästä taulua", "juo kuumaa teetä", "odottaa viimeistä bussia",
         "leikkii pienen koiran kanssa"),
        ("puutarhassa", "asemalla", "keittiössä", "torilla", "kirkon takana", "joen rannalla",
         "kirjastossa", "vuorilla"),
        ("tänä aamuna", "eilen illalla", "joka sunnuntai", "talvella", "lounaan jälkeen",
         "keskiyöllä", "viime viikolla"),
        "ja",
        SVO + ("Missä {name} on {time}?", "Tuleeko {name} {time}?", "Olitko sinä {place} {time}?",
               "Paljonko se maksaa, {n} euroa?", "Juna lähtee kello {hour} ja {minute}.",
               "Vuonna {year} {name} asui {place}.", "Mereen on {n} kilometriä.",
               "Voi ei! {name} {act} taas {place}.", "{name}?", "Kyllä, juuri niin!")),
    "ru": Lexicon(
        ("Анна", "Иван", "Мария", "Пётр", "Ольга", "Сергей", "Наталья", "Алексей", "Елена",
         "Дмитрий"),
        ("читает интересную книгу", "варит горячий суп", "чинит старый велосипед",
         "поёт весёлую песню", "ищет потерянный ключ", "пишет длинное письмо",
         "рисует яркую картину", "пьёт горячий чай", "ждёт последний автобус",
         "играет с маленькой собакой"),
        ("в саду", "на вокзале", "на кухне", "на рынке", "за церковью", "на берегу реки",
         "в библиотеке", "в горах"),
        ("сегодня утром", "вчера вечером", "каждое воскресенье", "зимой", "после обеда",
         "в полночь", "на прошлой неделе"),
        "и",
        SVO + ("Где {name} {time}?", "{name} придёт {time}?", "Ты был {place} {time}?",
               "Сколько это стоит, {n} рублей?",
               "Поезд отправляется в {hour} часов {minute} минут.",
               "В {year} году {name} жил {place}.", "До моря {n} километров.",
               "Ой! {name} опять {act} {place}.", "{name}?", "Да, именно так!")),
    # Subject-object-verb languages: place and time before the predicate.
    "hi": Lexicon(
        ("राम", "सीता", "अमित", "प्रिया", "राहुल", "नेहा", "विजय", "अनीता"),
        ("किताब पढ़ता है", "चाय पीता है", "गाना गाता है", "खाना बनाता है", "चिट्ठी लिखता है",
         "बस का इंतज़ार करता है"),
        ("बगीचे में", "स्टेशन पर", "रसोई में", "बाज़ार में", "नदी के किनारे", "पुस्तकालय में"),
        ("आज सुबह", "कल शाम", "हर रविवार", "सर्दियों में"),
        "और",
        ("{name} {place} {act}।", "{name} {time} {act}।", "{name} {time} {place} {act}।",
         "{name} {place} {act} {and} {name2} {act2}।", "{name} कहाँ है?",
         "क्या {name} {time} आएगा?", "इसकी कीमत कितनी है?", "{name}!")),
    "mr": Lexicon(
        ("राम", "सीता", "अमित", "प्रिया", "राहुल", "नेहा", "विजय", "अनिता"),
        ("पुस्तक वाचतो", "चहा पितो", "गाणे गातो", "जेवण बनवतो", "पत्र लिहितो", "बसची वाट पाहतो"),
        ("बागेत", "स्टेशनवर", "स्वयंपाकघरात", "बाजारात", "नदीच्या काठावर", "ग्रंथालयात"),
        ("आज सकाळी", "काल संध्याकाळी", "दर रविवारी", "हिवाळ्यात"),
        "आणि",
        ("{name} {place} {act}.", "{name} {time} {act}.", "{name} {time} {place} {act}.",
         "{name} {place} {act} {and} {name2} {act2}.", "{name} कुठे आहे?",
         "{name} {time} येईल का?", "याची किंमत किती आहे?", "{name}!")),
    "te": Lexicon(
        ("రాము", "సీత", "రవి", "లక్ష్మి", "కృష్ణ", "గీత"),
        ("పుస్తకం చదువుతాడు", "టీ తాగుతాడు", "పాట పాడుతాడు", "వంట చేస్తాడు", "ఉత్తరం రాస్తాడు",
         "బస్సు కోసం ఎదురు చూస్తాడు"),
        ("తోటలో", "స్టేషన్ లో", "వంటగదిలో", "బజారులో", "నది ఒడ్డున", "గ్రంథాలయంలో"),
        ("ఈ రోజు ఉదయం", "నిన్న సాయంత్రం", "ప్రతి ఆదివారం", "చలికాలంలో"),
        "మరియు",
        ("{name} {place} {act}.", "{name} {time} {act}.", "{name} {time} {place} {act}.",
         "{name} {place} {act}, {name2} {act2}.", "{name} ఎక్కడ ఉన్నాడు?",
         "{name} {time} వస్తాడా?", "దీని ధర ఎంత?", "{name}!")),
}
LANGUAGES = ("en",) + tuple(LEXICONS)


def _fill(frame: str, rng: np.random.Generator, names, **words) -> str:
    pick = lambda options: options[int(rng.integers(len(options)))]  # noqa: E731
    first = pick(names)
    second = pick([name for name in names if name != first])
    text = frame.format(name=first, name2=second, n=int(rng.integers(2, 1000)),
                        n2=int(rng.integers(2, 1000)), year=int(rng.integers(1890, 2030)),
                        hour=int(rng.integers(1, 13)), minute=int(rng.integers(10, 60)),
                        **{key: pick(options) for key, options in words.items()})
    return text[0].upper() + text[1:]


def sentence(language: str, rng: np.random.Generator) -> str:
    """One sentence in `language` (a code of `LANGUAGES`)."""
    if language == "en":
        if rng.random() < 0.8:
            return english(rng)
        return _fill(ENGLISH_DIGITS[int(rng.integers(len(ENGLISH_DIGITS)))], rng, NAMES,
                     place=PLACES, time=TIMES)
    lexicon = LEXICONS[language]
    frame = lexicon.frames[int(rng.integers(len(lexicon.frames)))]
    return _fill(frame, rng, lexicon.names, act=lexicon.acts, act2=lexicon.acts,
                 place=lexicon.places, time=lexicon.times, **{"and": (lexicon.conjunction,)})
